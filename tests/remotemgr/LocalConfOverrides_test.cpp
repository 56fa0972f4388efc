// Which keys of a new main configuration text keep local.conf's value: a
// table of local.conf, old and new main texts and the keys named.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/strings/FString.h"
#include "remotemgr/commands/LocalConfOverrides.h"
#include "support/SampleFiles.h"

namespace {


// Checks DescribeLocalConfOverrides on real files: each table row is written to a temporary
// directory as local.conf, the old main file and the new one, and the three paths go into the
// call. The returned flag and the message text are then both compared with the row. Files are
// written in binary mode and closed on return, so the call reads exactly the bytes of the row, CR
// LF included.
void Write(const std::string& path, const char* text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(LocalConfOverrides, NamesTheKeysOfLocalConfThatTheNewTextChanges) {
    struct Case {
        const char* name;
        const char* local;
        const char* before;  // null: no old main file
        const char* after;
        const char* named;
    };
    // Old and new main texts are compared with each other, not with local.conf: in the first row
    // local.conf says no and both main texts say yes, so nothing is named. In the fifth row 200 is
    // new but absent from local.conf, while hostname and 900 are in it and differ, giving two
    // messages joined by "; ". Names are spelled as in local.conf.
    const Case cases[] = {
        {"unchanged key", "<WCCP>\ndesignated no\n</WCCP>\n", "<WCCP>\nDESIGNATED yes\n</WCCP>\n",
         "<WCCP>\r\n\tDESIGNATED yes\r\n</WCCP>\r\n", ""},
        {"changed key, sections in any case", "<wccp>\ndesignated no\n</wccp>\n", "<WCCP>\nDESIGNATED no\n</WCCP>\n",
         "<WCCP>\nDESIGNATED yes\n</WCCP>\n",
         "local.conf sets key 'designated' in section 'wccp', and its value stays in force"},
        {"key added", "<A>\n<B>\nk 1\n</B>\n</A>\n", "<A>\n</A>\n", "<A>\n<B>\nk 2\nother 3\n</B>\n</A>\n",
         "local.conf sets key 'k' in section 'A/B', and its value stays in force"},
        {"key removed", "<A>\nk 1\n</A>\n", "<A>\nk 2\n</A>\n", "<A>\n</A>\n",
         "local.conf sets key 'k' in section 'A', and its value stays in force"},
        {"top-level key and a list entry of the same name, one other entry added",
         "hostname gw\n<URLS>\n900 allow url http://127.0.0.1:8000\n</URLS>\n",
         "hostname a\n<URLS>\n100 deny all\n</URLS>\n",
         "hostname b\n<URLS>\n100 deny all\n200 allow all\n900 deny url http://x\n</URLS>\n",
         "local.conf sets key 'hostname' (top level), and its value stays in force; "
         "local.conf sets key '900' in section 'URLS', and its value stays in force"},
        {"only keys that local.conf does not set change", "<A>\nk 1\n</A>\n", "<A>\nk 2\nj 1\n</A>\n",
         "<A>\nk 2\nj 5\n</A>\n<B>\nk 3\n</B>\n", ""},
        {"no old main file", "<A>\nk 1\n</A>\n", nullptr, "<A>\nk 2\n</A>\n",
         "local.conf sets key 'k' in section 'A', and its value stays in force"},
    };
    for (const Case& c : cases) {
        // A directory per row, so that the row without an old main file cannot find one left by an
        // earlier row.
        vxtest::TempDir dir;
        const std::string local = dir.path() + "/local.conf";
        const std::string before = dir.path() + "/vigilox.conf";
        const std::string after = dir.path() + "/rm-00000001";
        Write(local, c.local);
        // With null the file is not created, yet its path is still passed below.
        if (c.before != nullptr) Write(before, c.before);
        Write(after, c.after);
        FString_G named;
        // True is expected exactly when the row names at least one key.
        EXPECT_EQ(DescribeLocalConfOverrides(local.c_str(), before.c_str(), after.c_str(), named), c.named[0] != 0)
            << c.name;
        EXPECT_EQ(std::string(named.IsEmpty() ? "" : named.CStr()), c.named) << c.name;
    }
    // Without local.conf nothing is overridden.
    vxtest::TempDir dir;
    const std::string main = dir.path() + "/vigilox.conf";
    Write(main, "<A>\nk 1\n</A>\n");
    FString_G named;
    // This local.conf path was never written, so the call meets a missing file, not an empty one.
    EXPECT_FALSE(DescribeLocalConfOverrides((dir.path() + "/local.conf").c_str(), main.c_str(), main.c_str(), named));
    EXPECT_TRUE(named.IsEmpty());
}

}  // namespace
