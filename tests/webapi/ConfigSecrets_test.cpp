// Masking of secrets in downloaded configuration texts and their return on
// upload.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "core/containers/CMyStringListT.h"
#include "webapi/info/ConfigSecrets.h"

namespace {

using ConfModel::detail::RedactConfigLine;
using ConfModel::detail::RestoreConfigSecrets;

TEST(ConfigSecrets, SecretValuesAreMaskedAndNothingElse) {
    struct Case {
        const char* line;
        const char* out;
    };
    const Case cases[] = {
        {"\t\tAUTH_PASS open-sesame", "\t\tAUTH_PASS ********"},
        {"authldapbindpassword  two words ", "authldapbindpassword  ********"},
        {"cluster_secret abc", "cluster_secret ********"},
        {"ANONYMOUS_PASSWORD anonymous@example.com", "ANONYMOUS_PASSWORD ********"},
        {"\t\tAUTH_PASS", "\t\tAUTH_PASS"},      // empty: nothing to hide
        {"AUTH_PASSIVE yes", "AUTH_PASSIVE yes"},  // another name
        {"\tpasswd x", "\tpasswd ********"},
        {"SMTP_PASS y", "SMTP_PASS ********"},
        {"auth_user anna", "auth_user anna"},
        {"# password hunter2", "# password hunter2"},
        {"<PASSWORD>", "<PASSWORD>"},
        {"", ""},
    };
    for (const Case& c : cases) {
        FString_G out;
        RedactConfigLine(out, c.line);
        EXPECT_EQ(std::string(out.IsEmpty() ? "" : out.CStr()), c.out) << c.line;
    }
}

TEST(ConfigSecrets, MasksGetTheStoredLineOfTheSamePlace) {
    CMyStringListT stored;
    for (const char* line : {"<A>", " password one", " password two", " <B>", "  PASSWORD three", " </B>",
                             "</A>", "<C>", " password four", "</C>"})
        stored.AddTail(line);
    // Section names in any case, CR LF, the sections in another order, a
    // changed password, a mask that has no stored line.
    const std::string upload =
        "<c>\r\n password ********\r\n</c>\r\n<A>\r\n password ********\r\n password changed\r\n"
        " <B>\r\n  password ********\r\n  password ********\r\n </B>\r\n</A>";
    FString_G out;
    ASSERT_TRUE(RestoreConfigSecrets(out, upload.data(), upload.data() + upload.size(), stored));
    EXPECT_STREQ(out.CStr(),
                 "<c>\n password four\n</c>\n<A>\n password one\n password changed\n <B>\n  PASSWORD three\n"
                 "  password ********\n </B>\n</A>\n");

    const std::string plain = "<A>\npassword new\n</A>\n";
    EXPECT_FALSE(RestoreConfigSecrets(out, plain.data(), plain.data() + plain.size(), stored));
}

// A mask where the stored text has no secret (the section renamed, the line
// moved) is named with its line, so that the mask is never stored as the
// secret; masks that have their stored line name nothing.
TEST(ConfigSecrets, AMaskWithoutAStoredSecretIsNamed) {
    CMyStringListT stored;
    for (const char* line : {"<ACCESS>", " <PERMISSIONS>", "  <permission_example>", "   password Zq9-secret",
                             "  </permission_example>", " </PERMISSIONS>", "</ACCESS>"})
        stored.AddTail(line);
    struct Case {
        const char* upload;
        const char* orphan;
    };
    const Case cases[] = {
        {"<ACCESS>\n <PERMISSIONS>\n  <permission_x>\n   password ********\n  </permission_x>\n </PERMISSIONS>\n"
         "</ACCESS>\n",
         "line 4 (access/permissions/permission_x/password)"},
        {"<ACCESS>\n <PERMISSIONS>\n  <permission_example>\n   password ********\n   password ********\n"
         "  </permission_example>\n </PERMISSIONS>\n</ACCESS>\n",
         "line 5 (access/permissions/permission_example/password)"},
        {"<ACCESS>\n <PERMISSIONS>\n  <permission_example>\n   password ********\n  </permission_example>\n"
         " </PERMISSIONS>\n</ACCESS>\n",
         ""},
    };
    for (const Case& c : cases) {
        FString_G out, orphan;
        RestoreConfigSecrets(out, c.upload, c.upload + strlen(c.upload), stored, &orphan);
        EXPECT_EQ(std::string(orphan.IsEmpty() ? "" : orphan.CStr()), c.orphan) << c.upload;
    }
}

// A whole upload of masked lines (as large as the web API takes) is
// restored line by line, each from the stored line of its occurrence, in
// about the time a copy takes: one look-up per line, not one walk of the
// stored text per line.
TEST(ConfigSecrets, AnUploadOfManyMasksIsRestoredInLinearTime) {
    const u32 count = 50000;  // 19 bytes each: just under the 1 MiB limit
    CMyStringListT stored;
    stored.AddTail("<A>");
    for (u32 i = 0; i < count; ++i) stored.AddTail((" password v" + std::to_string(i)).c_str());
    stored.AddTail("</A>");
    std::string upload = "<A>\n";
    for (u32 i = 0; i < count; ++i) upload += " password ********\n";
    upload += "</A>\n";
    ASSERT_LE(upload.size(), 1048576u);

    FString_G out;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RestoreConfigSecrets(out, upload.data(), upload.data() + upload.size(), stored));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // Linear takes well under a second even under the sanitizers; a walk of
    // the stored text for each line takes minutes.
    EXPECT_LT(seconds, 20) << "restoring took " << seconds << " s";
    std::string expected = "<A>\n";
    for (u32 i = 0; i < count; ++i) expected += " password v" + std::to_string(i) + "\n";
    expected += "</A>\n";
    EXPECT_TRUE(std::string(out.CStr()) == expected) << "the restored lines differ from the stored ones";
}

}  // namespace
