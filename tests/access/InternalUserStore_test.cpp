// The internal user store and its file vxpasswd: lines written and read,
// malformed lines, removed users, concurrent changes, users admitted by a
// permission set's password.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "AuthTestSupport.h"
#include "access/auth/Authenticator.h"
#include "access/auth/InternalAuthenticator.h"
#include "access/auth/InternalUserStore.h"
#include "core/containers/CMyStringListT.h"

namespace {

using authtest::Sha1Hex;

class InternalUserStoreTest : public ::testing::Test {
protected:
    void SetUp() override { store.SetDirectory(temp.dir.c_str()); }

    authtest::TempDirWithLog temp;
    InternalUserStore store;
};

TEST_F(InternalUserStoreTest, SetPasswordWritesTheLineAndAnEmptyOneRemoves) {
    ASSERT_TRUE(store.SetPassword("Anna", "Secret-1"));
    EXPECT_EQ(temp.Read("vxpasswd"), "anna:" + Sha1Hex("Secret-1") + "\r\n");
    struct stat st {};
    ASSERT_EQ(stat(temp.Path("vxpasswd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(temp.Path("vxpasswd-new")));

    EXPECT_EQ(store.Check("ANNA", "Secret-1"), InternalUserStore::kAccepted);
    EXPECT_EQ(store.Check("anna", "secret-1"), InternalUserStore::kWrongPassword);
    EXPECT_EQ(store.Check("bob", "Secret-1"), InternalUserStore::kUnknownUser);

    ASSERT_TRUE(store.SetPassword("ben", "pw2"));
    ASSERT_TRUE(store.SetPassword("anna", "Secret-2"));  // replaces
    std::string text = temp.Read("vxpasswd");
    EXPECT_NE(text.find("anna:" + Sha1Hex("Secret-2") + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ben:" + Sha1Hex("pw2") + "\r\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

    ASSERT_TRUE(store.SetPassword("ANNA", ""));
    EXPECT_EQ(temp.Read("vxpasswd"), "ben:" + Sha1Hex("pw2") + "\r\n");
    EXPECT_EQ(store.Check("anna", "Secret-2"), InternalUserStore::kUnknownUser);
    ASSERT_TRUE(store.RemoveUser("nobody"));

    CMyStringListT names;
    store.ListUserNames(names);
    ASSERT_EQ(names.count, 1u);
    EXPECT_STREQ(names.head->Text(), "ben");
}

TEST_F(InternalUserStoreTest, LoadReadsTheFileAndReportsBadLines) {
    std::string upper = Sha1Hex("carl-pw");
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    temp.Write("vxpasswd", "Carl:" + upper + "\r\n" +                      // 1: mixed case, upper-case hex
                               "dora:" + Sha1Hex("dora-pw").substr(0, 39) + "\n" +  // 2: 39 digits
                               "\n" +                                                 // 3: empty
                               "eve\n" +                                              // 4: one element
                               "\"x:y\"::" + Sha1Hex("xy-pw") + ":ignored\n" +       // 5: quoted name
                               "\"\":" + Sha1Hex("empty-pw") + "\n");                     // 6: empty quoted name
    store.Load();
    EXPECT_EQ(store.Check("CARL", "carl-pw"), InternalUserStore::kAccepted);
    EXPECT_EQ(store.Check("dora", "dora-pw"), InternalUserStore::kUnknownUser);
    EXPECT_EQ(store.Check("x:y", "xy-pw"), InternalUserStore::kAccepted);
    const std::string log = temp.Log();
    EXPECT_NE(log.find("Internal-Authentication: vxpasswd:2: Invalid digest-size"), std::string::npos) << log;
    EXPECT_NE(log.find("Internal-Authentication: vxpasswd:3: Need at least 2 elements in line"), std::string::npos);
    EXPECT_NE(log.find("Internal-Authentication: vxpasswd:4: Need at least 2 elements in line"), std::string::npos);
    // A user without a name could not be written back: not a user.
    EXPECT_NE(log.find("Internal-Authentication: vxpasswd:6: Need at least 2 elements in line"), std::string::npos);
    EXPECT_EQ(store.Check("", "empty-pw"), InternalUserStore::kUnknownUser);
    EXPECT_EQ(log.find("vxpasswd:1:"), std::string::npos);
    EXPECT_EQ(log.find("vxpasswd:5:"), std::string::npos);

    // A user removed from the file is refused after the next load.
    temp.Write("vxpasswd", "\"x:y\":" + Sha1Hex("xy-pw") + "\r\n");
    store.Load();
    EXPECT_EQ(store.Check("carl", "carl-pw"), InternalUserStore::kUnknownUser);
    EXPECT_EQ(store.Check("x:y", "xy-pw"), InternalUserStore::kAccepted);

    // A quoted name survives a rewrite of the file.
    ASSERT_TRUE(store.SetPassword("fred", "f"));
    InternalUserStore reread;
    reread.SetDirectory(temp.dir.c_str());
    reread.Load();
    EXPECT_EQ(reread.Check("x:y", "xy-pw"), InternalUserStore::kAccepted);
    EXPECT_EQ(reread.Check("fred", "f"), InternalUserStore::kAccepted);

    // Without a file the table keeps what it has.
    std::filesystem::remove(temp.Path("vxpasswd"));
    store.Load();
    EXPECT_EQ(store.Check("fred", "f"), InternalUserStore::kAccepted);
}

TEST_F(InternalUserStoreTest, ChangesKeepEditsOfTheFileAndConcurrentChangesAllLand) {
    ASSERT_TRUE(store.SetPassword("amy", "a"));
    // Someone else adds a user to the shared file.
    temp.Write("vxpasswd", temp.Read("vxpasswd") + "zed:" + Sha1Hex("z") + "\r\n");
    ASSERT_TRUE(store.SetPassword("bea", "b"));
    EXPECT_EQ(store.Check("zed", "z"), InternalUserStore::kAccepted);

    constexpr int kUsers = 25;
    auto setMany = [this](const char* prefix) {
        for (int i = 0; i < kUsers; ++i) {
            const std::string user = prefix + std::to_string(i);
            EXPECT_TRUE(store.SetPassword(user.c_str(), user.c_str()));
        }
    };
    std::thread first(setMany, "left");
    std::thread second(setMany, "right");
    first.join();
    second.join();

    InternalUserStore reread;
    reread.SetDirectory(temp.dir.c_str());
    reread.Load();
    for (const char* prefix : {"left", "right"}) {
        for (int i = 0; i < kUsers; ++i) {
            const std::string user = prefix + std::to_string(i);
            EXPECT_EQ(reread.Check(user.c_str(), user.c_str()), InternalUserStore::kAccepted) << user;
        }
    }
    for (const char* user : {"amy", "bea", "zed"})
        EXPECT_NE(reread.Check(user, "?"), InternalUserStore::kUnknownUser) << user;
}

TEST_F(InternalUserStoreTest, RefusesNamesThatWouldBreakTheFile) {
    ASSERT_TRUE(store.SetPassword("ok", "pw"));
    const std::string before = temp.Read("vxpasswd");
    for (const char* name : {"a:b", "x\r\nroot", "line\nbreak", "\"quoted", ""}) {
        EXPECT_FALSE(store.SetPassword(name, "pw")) << name;
    }
    EXPECT_EQ(temp.Read("vxpasswd"), before);
}

TEST_F(InternalUserStoreTest, AFailedSaveKeepsTheChangeInMemory) {
    store.SetDirectory((temp.dir + "/missing/").c_str());
    EXPECT_FALSE(store.SetPassword("anna", "pw"));
    EXPECT_EQ(store.Check("anna", "pw"), InternalUserStore::kAccepted);
}

TEST_F(InternalUserStoreTest, PermissionSetPasswordAdmitsInMemoryOnly) {
    const std::string longPassword(1000, 'k');
    std::string base64Long;
    ASSERT_EQ(RunCommandOutput("printf '%s' '" + longPassword + "' | head -c 765 | base64 -w0", &base64Long), 0);
    std::string base64Pw, base64Tail;
    ASSERT_EQ(RunCommandOutput("printf '%s' 'Pw9' | base64 -w0", &base64Pw), 0);
    ASSERT_EQ(RunCommandOutput("printf '%s' 'w9' | base64 -w0", &base64Tail), 0);
    struct Case {
        const char* user;
        std::string password;
        std::string expected;
        bool admitted;
    };
    const Case cases[] = {
        {"u1", "Pw9", "Pw9", true},
        {"u2", "Pw9", base64Pw, true},
        {"u3", "Pw9", "=" + base64Tail, true},
        {"u4", longPassword, base64Long, true},
        {"u5", "Pw9", "pw9", false},
        {"u6", "Pw9", "", false},
        {"u7", "", "", false},
        {"u8", "Pw9", "=" + base64Pw, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(store.SetPasswordIfMatches(c.user, c.password.c_str(), c.expected.c_str()), c.admitted);
        EXPECT_EQ(store.Check(c.user, c.password.c_str()),
                  c.admitted ? InternalUserStore::kAccepted : InternalUserStore::kUnknownUser);
    }
    // Never written to vxpasswd, and forgotten by the next load.
    EXPECT_FALSE(std::filesystem::exists(temp.Path("vxpasswd")));
    ASSERT_TRUE(store.SetPassword("filed", "x"));
    EXPECT_EQ(temp.Read("vxpasswd").find("u1"), std::string::npos);
    EXPECT_EQ(store.Check("u1", "Pw9"), InternalUserStore::kUnknownUser);
}

TEST_F(InternalUserStoreTest, AuthenticatorsAnswerWithTheirStatus) {
    ASSERT_TRUE(store.SetPassword("anna", "pw"));
    FAuthentication::Internal internal;
    internal.GetStore().SetDirectory(temp.dir.c_str());
    internal.Reload();
    struct Case {
        const char* user;
        const char* password;
        bool ok;
        u32 status;
    };
    const Case cases[] = {{"Anna", "pw", true, 0}, {"nobody", "pw", false, 1}, {"anna", "PW", false, 2}};
    for (const Case& c : cases) {
        FAuthentication::Credentials credentials;
        credentials.user.SetCStr(c.user);
        credentials.password.SetCStr(c.password);
        FAuthentication::Result result;
        EXPECT_EQ(internal.Authenticate(credentials, result), c.ok) << c.user;
        EXPECT_EQ(result.status, c.status) << c.user;
    }
    FAuthentication::Negotiate negotiate;
    negotiate.Reload();
    FAuthentication::Credentials credentials;
    credentials.user.SetCStr("anna");
    credentials.password.SetCStr("pw");
    FAuthentication::Result result;
    EXPECT_FALSE(negotiate.Authenticate(credentials, result));
}

}  // namespace
