/*
 * Checks that OsVersionInfo turns a dotted row of numbers into fields, and those fields into a
 * system name and a service pack text. The tests fill a record with Parse and read it back through
 * Describe, which calls ToText. The last test fills the record from the running system instead and
 * compares it with what uname reports, so it depends on the machine it runs on.
 */
#include "streams/version/OsVersionInfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cctype>
#include <string>

namespace {

struct Texts {
    bool ok;
    std::string text;
    std::string servicePack;
};

// Both buffers start with junk, so an empty text in the result shows that ToText cleared it, also
// when it returns false.
Texts Describe(const OsVersionInfo& os) {
    char text[kOsTextSize] = "junk", servicePack[kOsTextSize] = "junk";
    bool ok = os.ToText(text, servicePack);
    return {ok, text, servicePack};
}

TEST(OsVersionInfo, ParsesTheNumberForm) {
    OsVersionInfo os;
    // The order is major, minor, service pack major and minor, platform, product type, suite mask,
    // build. The same object is parsed again below, so each call must also replace what the last
    // one left, such as the build 7601.
    ASSERT_TRUE(os.Parse("6.1.1.0.11.1.0.7601"));
    EXPECT_EQ(os.major, 6u);
    EXPECT_EQ(os.minor, 1u);
    EXPECT_EQ(os.servicePackMajor, 1);
    EXPECT_EQ(os.servicePackMinor, 0);
    EXPECT_EQ(os.platform, 11u);
    EXPECT_EQ(os.productType, 1);
    EXPECT_EQ(os.suiteMask, 0);
    EXPECT_EQ(os.build, 7601u);
    Texts t = Describe(os);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.text, "Windows 7 x64");
    EXPECT_EQ(t.servicePack, "Service Pack 1 (Build 7601)");

    // Seven numbers: the build stays 0.
    ASSERT_TRUE(os.Parse("2.6.32.5.21.3.4"));
    EXPECT_EQ(os.productType, 3);
    EXPECT_EQ(os.suiteMask, 4);
    EXPECT_EQ(os.build, 0u);

    // Fewer than seven numbers: false, the record cleared.
    EXPECT_FALSE(os.Parse("6.1.1.0.11.1"));
    EXPECT_EQ(os.major, 0u);
    EXPECT_EQ(os.platform, 0u);
    EXPECT_FALSE(os.Parse("not a version"));

    // An unknown platform code.
    EXPECT_FALSE(os.Parse("6.1.1.0.12.1.0.7601"));
    EXPECT_EQ(os.platform, 12u);
    Texts unknown = Describe(os);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, "");
    EXPECT_EQ(unknown.servicePack, "");
}

TEST(OsVersionInfo, DescribesEachSystem) {
    struct Case {
        const char* number;  // the number form
        const char* text;
        const char* servicePack;
    };
    // The platform number picks the family and the processor: 10 and 11 are Windows x86 and x64,
    // 20 and 21 Linux, 30 and 31 Mac OS X, 44 Android. On Windows, product type 1 is a
    // workstation, 2 a domain controller and 3 a server. The suite mask picks the edition: 1024
    // gives Web, but 1025, with one more bit set, gives Standard. Service pack 0 leaves its text
    // empty even with a build, as for 19045, and build 0 drops the part in brackets. Linux shows
    // the service pack fields as its third and fourth numbers.
    const Case cases[] = {
        {"4.0.6.0.10.1.0.1381", "Windows NT", "Service Pack 6 (Build 1381)"},
        {"5.0.4.0.10.1.0.0", "Windows 2000 Workstation", "Service Pack 4"},
        {"5.0.0.0.10.3.128.0", "Windows 2000 Datacenter Server", ""},
        {"5.0.0.0.10.3.2.0", "Windows 2000 Advanced Server", ""},
        {"5.0.0.0.10.2.0.0", "Windows 2000 Server DC", ""},
        {"5.1.3.0.10.1.512.2600", "Windows XP Home Edition", "Service Pack 3 (Build 2600)"},
        {"5.1.2.1.10.1.0.2600", "Windows XP Professional", "Service Pack 2.1 (Build 2600)"},
        {"5.1.0.0.10.3.0.0", "Windows 5.1 Server x86", ""},
        {"5.2.0.0.11.1.0.0", "Windows XP Professional x64", ""},
        {"5.2.0.0.11.3.128.0", "Windows Server 2003 x64 Datacenter Edition", ""},
        {"5.2.0.0.10.3.2.0", "Windows Server 2003 x86 Enterprise Edition", ""},
        {"5.2.0.0.10.3.1024.0", "Windows Server 2003 x86 Web Edition", ""},
        {"5.2.0.0.10.3.1025.0", "Windows Server 2003 x86 Standard Edition", ""},
        {"5.2.2.0.10.2.0.3790", "Windows Server 2003 x86 Standard Edition DC", "Service Pack 2 (Build 3790)"},
        {"6.0.0.0.11.1.512.0", "Windows Vista x64 Home Edition", ""},
        {"6.0.0.0.10.1.0.0", "Windows Vista x86 Professional", ""},
        {"6.0.0.0.11.3.0.0", "Windows Server 2008 x64", ""},
        {"6.1.0.0.11.3.0.0", "Windows Server 2008 R2 x64", ""},
        {"6.2.0.0.11.1.0.0", "Windows 8 x64", ""},
        {"6.2.0.0.11.3.0.0", "Windows Server 2012 x64", ""},
        {"10.0.0.0.11.1.0.19045", "Windows 10.0 Workstation x64", ""},
        {"2.6.32.5.21.0.0.0", "Linux 2.6.32.5 x64", ""},
        {"3.10.0.1160.20.0.0.0", "Linux 3.10.0.1160 x86", ""},
        {"10.5.8.0.30.0.0.0", "Mac OS X Leopard 10.5.8 x86", ""},
        {"10.8.2.0.31.0.0.0", "Mac OS X Mountain Lion 10.8.2 x64", ""},
        {"10.9.0.0.31.0.0.0", "Mac OS X 10.9.0 x64", ""},
        {"9.2.0.0.31.0.0.0", "Mac OS X 9.2.0 x64", ""},
        {"2.6.35.0.44.0.0.0", "Android 2.3.x Gingerbread 2.6.35 arm", ""},
        {"2.6.29.0.44.0.1.0", "Android 2.2.x Froyo 2.6.29 arm rooted", ""},
        {"2.6.28.0.44.0.0.0", "Android 2.6.28 arm", ""},
        {"2.6.36.0.44.0.0.0", "Android Android 3.x Honeycomb 2.6.36 arm", ""},
        {"3.0.1.0.44.0.0.0", "Android 4.0.x Ice Cream Sandwich 3.0.1 arm", ""},
        {"3.0.31.0.44.0.0.0", "Android 4.1.x Jelly Bean 3.0.31 arm", ""},
    };
    for (const Case& c : cases) {
        OsVersionInfo os;
        // Stops the test on failure, because the texts of a record that did not parse would say
        // nothing about ToText.
        ASSERT_TRUE(os.Parse(c.number)) << c.number;
        Texts t = Describe(os);
        EXPECT_TRUE(t.ok) << c.number;
        EXPECT_EQ(t.text, c.text) << c.number;
        EXPECT_EQ(t.servicePack, c.servicePack) << c.number;
    }
}

TEST(OsVersionInfo, ReadsTheRunningKernel) {
    // Passing true fills the record from the running system; false, used further down, leaves it
    // empty and not valid.
    OsVersionInfo os(true);
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    // The kernel release's first numbers, read as the system shows them.
    unsigned numbers[4] = {0, 0, 0, 0};
    const char* p = u.release;
    // Each round skips to the next digit and reads one decimal number, so a release such as
    // 5.15.0-91-generic gives 5, 15, 0 and 91. When the release ends early, the remaining numbers
    // stay 0.
    for (unsigned& n : numbers) {
        while (*p && !isdigit(static_cast<unsigned char>(*p)))
            p++;
        while (isdigit(static_cast<unsigned char>(*p)))
            n = n * 10 + static_cast<unsigned>(*p++ - '0');
    }
    // The code for 64-bit x86 Linux in the table above, so the test passes only on such a system.
    EXPECT_EQ(os.platform, 21u);
    EXPECT_EQ(os.major, numbers[0]) << u.release;
    EXPECT_EQ(os.minor, numbers[1]) << u.release;
    EXPECT_EQ(os.servicePackMajor, numbers[2]) << u.release;
    EXPECT_EQ(os.productType, 0);
    EXPECT_TRUE(os.IsValid());

    OsVersionInfo empty(false);
    EXPECT_EQ(empty.major, 0u);
    EXPECT_FALSE(empty.IsValid());
}

} // namespace
