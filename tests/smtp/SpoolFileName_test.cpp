// Spool file names: parsing and formatting back, the counter, and the
// directory part of a path.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "smtp/spool/MailHeaderBlock.h"
#include "smtp/spool/SpoolFileName.h"
#include "smtp/spool/SpoolFiles.h"

namespace {

// Checks the text forms the spool relies on: file names that carry time, counter, retries and
// state, the directory part of a path, and the header block. Names are taken through Parse and
// Format in both directions, since a file can only be recognised later if its name reads back. The
// header block is built line by line with Add, closed with End and compared as a whole.
struct NameCase {
    const char* name;
    bool parses;
    const char* formatted;  // when it parses
    // Like formatted, the counter, retries and state are compared only for names that parse.
    u32 counter;
    u32 retries;
    const char* state;
};

TEST(SpoolFileName, ParsesAndFormatsBack) {
    // Field widths are exact: a date of seven digits, a counter of seven or retries of three are
    // refused. The prefix is case-sensitive, while hex digits may be lower case and are written
    // back in upper case, so 0000002a returns as 0000002A.
    const NameCase cases[] = {
        {"EMail_20140512_093015_0000002a_0003.scan", true, "EMail_20140512_093015_0000002A_0003.scan", 0x2A, 3,
         "scan"},
        {"EMail_20140512_093015_0000002A_0000.wait", true, "EMail_20140512_093015_0000002A_0000.wait", 0x2A, 0,
         "wait"},
        {"EMail_20261231_235959_FFFFFFFF_9999.scan-retry", true, "EMail_20261231_235959_FFFFFFFF_9999.scan-retry",
         0xFFFFFFFFu, 9999, "scan-retry"},
        // A state of 16 or more characters reads back cut to 15.
        {"EMail_20140512_093015_00000001_0000.abcdefghijklmnopq", true, "EMail_20140512_093015_00000001_0000.abcdefghijklmno",
         1, 0, "abcdefghijklmno"},
        // Five retry digits are not a name.
        {"EMail_20140512_093015_00000001_10000.wait", false, nullptr, 0, 0, ""},
        {"EMail_20140512_093015_00000001_0000.", false, nullptr, 0, 0, ""},
        {"EMail_x.wait", false, nullptr, 0, 0, ""},
        {"readme.txt", false, nullptr, 0, 0, ""},
        {"email_20140512_093015_00000001_0000.wait", false, nullptr, 0, 0, ""},
        {"EMail_20140512_093015_0000000G_0000.wait", false, nullptr, 0, 0, ""},
        {"EMail_20140512_093015_00000001_-001.wait", false, nullptr, 0, 0, ""},
        {"EMail_2014051_093015_00000001_0000.wait", false, nullptr, 0, 0, ""},
        {"EMail_20140512_093015_0000001_0000.wait", false, nullptr, 0, 0, ""},
        {"EMail_20140512_093015_00000001_000.wait", false, nullptr, 0, 0, ""},
    };
    for (const NameCase& c : cases) {
        SpoolFileName name;
        // An old state is set first, so the comparison below shows that Parse replaces it.
        name.SetState("junk");
        EXPECT_EQ(name.Parse(c.name), c.parses) << c.name;
        EXPECT_EQ(name.IsValid(), c.parses) << c.name;
        // A refused name has a null formatted text and no field values to compare.
        if (!c.parses) continue;
        EXPECT_EQ(name.counter, c.counter) << c.name;
        EXPECT_EQ(name.retries, c.retries) << c.name;
        EXPECT_STREQ(name.state, c.state) << c.name;
        FString_G out;
        name.Format(out);
        EXPECT_STREQ(out.CStr(), c.formatted) << c.name;
    }
}

TEST(SpoolFileName, RetriesOfTenThousandFormatUnreadably) {
    SpoolFileName name;
    ASSERT_TRUE(name.Parse("EMail_20140512_093015_00000001_9999.wait"));
    // Format writes the fifth digit instead of cutting it, but Parse takes exactly four. Retries
    // therefore have to stay below the limit for a name to remain readable: 9999 parses, 10000
    // does not.
    name.retries = kSpoolRetriesLimit;
    FString_G out;
    name.Format(out);
    EXPECT_STREQ(out.CStr(), "EMail_20140512_093015_00000001_10000.wait");
    SpoolFileName back;
    EXPECT_FALSE(back.Parse(out.CStr()));
}

TEST(SpoolFileName, NamesOfOneSecondDifferInTheirCounters) {
    std::set<u32> counters;
    std::set<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        SpoolFileName name;
        name.SetNow("a-state-longer-than-fifteen");
        // The state is cut to its first 15 characters, here just behind the second hyphen.
        EXPECT_STREQ(name.state, "a-state-longer-");
        EXPECT_EQ(name.retries, 0u);
        counters.insert(name.counter);
        FString_G text;
        name.Format(text);
        names.insert(text.CStr());
        SpoolFileName back;
        ASSERT_TRUE(back.Parse(text.CStr())) << text.CStr();
        EXPECT_EQ(back.counter, name.counter);
        EXPECT_EQ(back.time.wYear, name.time.wYear);
        EXPECT_EQ(back.time.wSecond, name.time.wSecond);
    }
    // The counters are checked apart from the names, because names could also differ by their time
    // if the clock moves on during the loop.
    EXPECT_EQ(counters.size(), 1000u);
    EXPECT_EQ(names.size(), 1000u);
}

TEST(SpoolFileName, DirectoryPartOfAPath) {
    // The last separator of any of the three kinds ends the directory part and stays in it:
    // "a/b:c.wait" gives "a/b:". Without a separator the result is empty.
    const std::pair<const char*, const char*> cases[] = {
        {"mail/scan/EMail_20140512_093015_0000002A_0000.wait", "mail/scan/"},
        {"mail\\scan\\x.wait", "mail\\scan\\"},
        {"c:x.wait", "c:"},
        {"a/b:c.wait", "a/b:"},
        {"mail/out/", "mail/out/"},
        {"x.wait", ""},
        {"", ""},
    };
    for (const auto& [path, want] : cases) {
        FString_G out;
        // The function appends, so each case starts with a fresh string.
        AppendSpoolDirectoryPart(out, path);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Length()), want) << path;
    }
}

}  // namespace

namespace {

TEST(MailHeaderBlock, RefusesValuesThatWouldAddLines) {
    MailHeaderBlock block;
    EXPECT_TRUE(block.Add(kHeaderMailFrom, "a@b.test"));
    // Taken as it is, this value would put a second RCPT-TO line into the block. A lone line feed
    // is refused as well.
    EXPECT_FALSE(block.Add(kHeaderRcptTo, "x@y.test\r\nRCPT-TO:z@evil.test"));
    EXPECT_FALSE(block.Add(kHeaderRcptTo, "x@y.test\nMAIL-FROM:"));
    EXPECT_FALSE(block.Add(kHeaderFromHostName, std::string(kHeaderLineMax, 'h').c_str()));
    // "FROM-HOST-NAME:" has 15 characters, so name and value together reach exactly
    // kHeaderLineMax, line end not counted. This is the longest line accepted.
    EXPECT_TRUE(block.Add(kHeaderFromHostName, std::string(kHeaderLineMax - 15, 'h').c_str()));
    // A null value counts as empty and still writes its line.
    EXPECT_TRUE(block.Add(kHeaderSmtpServer, nullptr));
    block.End();
    const std::string text(reinterpret_cast<const char*>(block.Text().Data()), block.Text().Length());
    // Refused values leave no trace, not even their field name, and the block stays usable for the
    // next Add.
    EXPECT_EQ(text, "MAIL-FROM:a@b.test\r\nFROM-HOST-NAME:" + std::string(kHeaderLineMax - 15, 'h') +
                        "\r\nSMTPSERVER:\r\nEND-POSTVELD-HEADER:\r\n");
}

}  // namespace
