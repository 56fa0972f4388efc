// Whether a received file is a configuration text at all, before WRITE
// CONFIG loads it: pictures, random bytes, fragments whose sections do not
// balance and section lines the loader reads as another name are refused
// with their line; real configurations pass.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "config/DefaultConfig.h"
#include "remotemgr/commands/ConfigTextCheck.h"
#include "remotemgr/commands/ConfigTextLosses.h"
#include "support/SampleFiles.h"
#include "support/SourceDir.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Checked {
    bool ok;
    std::string reason;
};

Checked Check(const std::string& text) {
    vxtest::TempDir dir;
    const std::string path = dir.path() + "/received";
    std::ofstream(path, std::ios::binary) << text;
    FString_G reason;
    const bool ok = CheckConfigurationText(path.c_str(), reason);
    return {ok, reason.CStr()};
}

TEST(ConfigTextCheck, WhatIsNotAConfigurationIsRefusedWithItsLine) {
    // 3000 bytes as a file of random data holds them, NUL bytes left out so
    // that the check of the lines has to see it.
    std::mt19937 random(46);
    std::string noise;
    while (noise.size() < 3000) {
        const char c = static_cast<char>(random() % 255 + 1);
        noise += c;
    }
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"a picture", ReadFile(VxSourcePath("webapi/webgui/images/header/kestrane_mail_logo.png")),
         "line 3 holds a NUL byte: binary data, not a configuration text"},
        {"random bytes", noise, "holds control characters: not a configuration text"},
        {"a closing line alone", "</SERVICES>\n", "line 1: closing line </SERVICES> without an open section"},
        {"a closing line for another section", "<SERVICES>\nhttp yes\n</SERVICE>\n",
         "line 3: closing line </SERVICE> does not close section <SERVICES> of line 1"},
        {"a section never closed", "# settings\n<SERVICES>\nhttp yes\n<HTTP_PROXY>\nlisten 8080\n</HTTP_PROXY>\n",
         "line 2: section <SERVICES> is never closed"},
        {"a closing line after the end", "<SERVICES>\nhttp yes\n</SERVICES>\n</SERVICES>\nsmtp no\n",
         "line 4: closing line </SERVICES> without an open section"},
        {"nested sections closed crosswise", "<ACCESS>\n<PERMISSIONS>\n</ACCESS>\n</PERMISSIONS>\n",
         "line 3: closing line </ACCESS> does not close section <PERMISSIONS> of line 2"},
        {"no section the service reads", "<PICTURES>\nsize 10\n</PICTURES>\nhello world\n",
         "no section that the service reads (such as <SERVICES> or <ACCESS>): not a configuration"},
        {"keys only", "http yes\nsmtp no\n",
         "no section that the service reads (such as <SERVICES> or <ACCESS>): not a configuration"},
        {"a control character in a key", "<SERVICES>\nhttp\x1b[1m yes\n</SERVICES>\n",
         "line 2 holds control characters: not a configuration text"},
        {"what the loader refuses, in its words", "<SERVICES>\n<BROKEN\n</SERVICES>\n",
         "line 2: section line without '>'"},
        // Named at its own line, not at the closing line that a section
        // line taken for a key leaves without its opening.
        {"a byte-order mark", "\xEF\xBB\xBF<SERVICES>\nhttp yes\n</SERVICES>\n",
         "line 1 starts with a byte-order mark: the text must be saved without it"},
        // The loader reads "HTTP_PROXY " and " HTTP_PROXY": sections of no
        // use, whose settings the proxy would never see.
        {"a blank before the section's '>'", "<SERVICES>\nhttp yes\n</SERVICES>\n<HTTP_PROXY >\nlisten 8082\n</HTTP_PROXY>\n",
         "line 4: section line <HTTP_PROXY > has a blank inside its brackets: the service would not read it as "
         "<HTTP_PROXY>"},
        // The loader uses the first and drops the rest without a word.
        {"a key set again below", "<WCCP>\ndesignated no\nenable no\n# changed\nDESIGNATED yes\n</WCCP>\n",
         "line 5: WCCP/DESIGNATED is set again (line 2 sets it first; the service would use only that one)"},
        {"a key set again in a repeated section", "<SERVICES>\nhttp yes\n</SERVICES>\n<services>\nHTTP no\n</services>\n",
         "line 5: services/HTTP is set again (line 2 sets it first"},
        {"a list entry numbered twice", "<ACCESS>\n<NETWORKS>\n000 10.0.0.0/8\n000 0.0.0.0/0\n</NETWORKS>\n</ACCESS>\n",
         "line 4: ACCESS/NETWORKS/000 is set again (line 3 sets it first"},
        {"a quoted key set again", "<ACCESS>\n\"a b\" 1\n\"A B\" 2\n</ACCESS>\n", "line 3: ACCESS/A B is set again"},
        {"a tab after the section's '<'", "<SERVICES>\nhttp yes\n</SERVICES>\n<\tHTTP_PROXY>\nlisten 8082\n</HTTP_PROXY >\n",
         "line 4: section line <\tHTTP_PROXY> has a blank inside its brackets"},
    };
    for (const Case& c : cases) {
        const Checked got = Check(c.text);
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_NE(got.reason.find(c.reason), std::string::npos) << c.name << ": got \"" << got.reason << "\"";
    }
}

TEST(ConfigTextCheck, ConfigurationsPass) {
    const std::string factory(g_defaultConfigText, g_defaultConfigLength);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"the built-in defaults", factory},
        {"the installed file", ReadFile(VxSourcePath("config/vigilox.conf"))},
        {"one section, CR LF, names in another case, blanks and comments",
         "# a comment </NOT>\r\n\r\n  <services>\r\n\thttp yes\r\n  </SERVICES >\r\n"},
        {"a blank inside a section's name", "<SERVICES>\nhttp yes\n</SERVICES>\n<ALERTS>\n<ALERT LOG>\n</ALERT LOG>\n</ALERTS>\n"},
        {"quoted keys and deep nesting",
         "<ACCESS>\n<PERMISSIONS>\n<p1>\n<URLS>\n\"a b\" 1\n</URLS>\n</p1>\n</PERMISSIONS>\n</ACCESS>\n"},
        {"one key in sections of other paths, a section given twice",
         "<SERVICES>\nhttp yes\n</SERVICES>\n<HTTP_PROXY>\nhttp 1\n<A>\nhttp 2\n</A>\n</HTTP_PROXY>\n"
         "<services>\nsmtp no\n</services>\n"},
        // Keys may hold "/" (URLs of a list): such a key is not the key of
        // a sub-section whose path reads the same.
        {"a key with a slash beside a sub-section of that path",
         "<ACCESS>\n\"URLS/x\" 1\n<URLS>\nx 2\n</URLS>\n</ACCESS>\n\"ACCESS/URLS/x\" 3\n"},
        {"URL list entries that share a prefix with a sub-section",
         "<ACCESS>\n\"http://a.example/\"\n<http:>\n\"/a.example/\"\n</http:>\n</ACCESS>\n"},
        // The loader refuses an empty text itself, in its own words.
        {"an empty text", ""},
    };
    for (const Case& c : cases) {
        const Checked got = Check(c.text);
        EXPECT_TRUE(got.ok) << c.name << ": " << got.reason;
    }
}

// What a received text would take away from the one in force, read as the
// loader puts it in force: local.conf first, its keys kept over the main
// file's. Refused when no account with the write right is left, or a
// top-level section is gone.
const std::string kAccounts =
    "<REMOTEMANAGER>\n<USER_ROOT>\nRIGHTS read,write\n</USER_ROOT>\n"
    "<USER_ADMIN2>\nRIGHTS read write\n</USER_ADMIN2>\n</REMOTEMANAGER>\n";
const std::string kMain = "<SERVICES>\nhttp yes\n</SERVICES>\n" + kAccounts;

struct LossCase {
    const char* name;
    const char* local;  // null: no local.conf
    std::string received;
    const char* reason;  // null: accepted
};

// Each case's text checked against kMain (and its local.conf).
template <size_t N>
void CheckLosses(const LossCase (&cases)[N]) {
    for (const LossCase& c : cases) {
        vxtest::TempDir dir;
        const std::string main = dir.path() + "/vigilox.conf", local = dir.path() + "/local.conf",
                          received = dir.path() + "/received";
        std::ofstream(main, std::ios::binary) << kMain;
        if (c.local != nullptr) std::ofstream(local, std::ios::binary) << c.local;
        std::ofstream(received, std::ios::binary) << c.received;
        FString_G reason;
        const bool kept = CheckConfigurationLosses(main.c_str(), local.c_str(), received.c_str(), reason);
        EXPECT_EQ(kept, c.reason == nullptr) << c.name << ": " << reason.CStr();
        if (c.reason != nullptr) {
            EXPECT_STREQ(reason.CStr(), c.reason) << c.name;
        }
    }
}

TEST(ConfigTextLosses, WritersAndSectionsAreCountedAsInForce) {
    const std::string withoutAdmin2 =
        "<SERVICES>\nhttp yes\n</SERVICES>\n<REMOTEMANAGER>\n<USER_ROOT>\nRIGHTS read,write\n</USER_ROOT>\n"
        "</REMOTEMANAGER>\n";
    const LossCase cases[] = {
        {"one writer of two dropped", nullptr, withoutAdmin2, nullptr},
        // local.conf narrows root to reading: admin2 is the only writer in
        // force, whatever the main text says of root.
        {"the last writer in force dropped", "<REMOTEMANAGER>\n<USER_ROOT>\nRIGHTS read\n</USER_ROOT>\n</REMOTEMANAGER>\n",
         "<SERVICES>\nhttp yes\n</SERVICES>\n<REMOTEMANAGER>\n<USER_ROOT>\nRIGHTS read,write\n</USER_ROOT>\n"
         "</REMOTEMANAGER>\n",
         "it would remove every account with the write right (USER_ADMIN2) of the configuration in force; send the "
         "whole configuration"},
        // A writer of local.conf stays whatever the main text holds.
        {"every writer of the main text dropped, local.conf has one",
         "<REMOTEMANAGER>\n<USER_OPS>\nRIGHTS all\n</USER_OPS>\n</REMOTEMANAGER>\n",
         "<SERVICES>\nhttp yes\n</SERVICES>\n<REMOTEMANAGER>\n</REMOTEMANAGER>\n", nullptr},
        {"every writer made a reader", nullptr,
         "<SERVICES>\nhttp yes\n</SERVICES>\n<REMOTEMANAGER>\n<USER_ROOT>\nRIGHTS read\n</USER_ROOT>\n"
         "<USER_ADMIN2>\nRIGHTS read\n</USER_ADMIN2>\n</REMOTEMANAGER>\n",
         "it would remove every account with the write right (USER_ADMIN2, USER_ROOT) of the configuration in force; "
         "send the whole configuration"},
        // A section moved to local.conf is still in force.
        {"a section moved to local.conf", "<SERVICES>\nhttp yes\n</SERVICES>\n", kAccounts, nullptr},
        {"a section dropped", nullptr, kAccounts,
         "it would remove the section <SERVICES> of the configuration in force; send the whole configuration"},
    };
    CheckLosses(cases);
}

// A top-level section kept but emptied (only its lines, or comments, left)
// loses as much as one removed; one that still holds a key, or that
// local.conf fills, is kept.
TEST(ConfigTextLosses, ASectionEmptiedIsNamedAsOneRemoved) {
    const LossCase cases[] = {
        {"a section emptied", nullptr, "<SERVICES>\n</SERVICES>\n" + kAccounts,
         "it would empty the section <SERVICES> of the configuration in force; send the whole configuration"},
        {"a section with comments only", nullptr, "<SERVICES>\n# http yes\n\n</SERVICES>\n" + kAccounts,
         "it would empty the section <SERVICES> of the configuration in force; send the whole configuration"},
        {"a section with another key", nullptr, "<SERVICES>\nsmtp no\n</SERVICES>\n" + kAccounts, nullptr},
        {"a section emptied that local.conf fills", "<SERVICES>\nhttp yes\n</SERVICES>\n",
         "<SERVICES>\n</SERVICES>\n" + kAccounts, nullptr},
        {"the accounts emptied and a section removed", nullptr, "<REMOTEMANAGER>\n</REMOTEMANAGER>\n",
         "it would remove the section <SERVICES> and every account with the write right (USER_ADMIN2, USER_ROOT) and "
         "empty the section <REMOTEMANAGER> of the configuration in force; send the whole configuration"},
    };
    CheckLosses(cases);
}

}  // namespace
