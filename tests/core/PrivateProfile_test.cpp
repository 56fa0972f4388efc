/*
 * Checks the INI readers against one small profile written to a fresh temporary directory by each
 * test. The section test compares raw buffers, embedded terminators included; the other looks up
 * single keys, their defaults and a refused write.
 */
#include "core/winport/PrivateProfile.h"

#include <gtest/gtest.h>

#include <string>

#include "FileTestSupport.h"

namespace {

// The mix is deliberate: CRLF and LF endings, an empty line, and "name" both in another section
// and twice in [Main], where the first one must win.
const char kProfile[] = "; comment\r\n"
                        "[Other]\n"
                        "name=wrong\n"
                        "[Main]\r\n"
                        "Name=first value\r\n"
                        "\n"
                        "count=42\n"
                        "name=second\n"
                        "[Tail]\n"
                        "x=1\n";

TEST(PrivateProfile, SectionLines) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string file = dir / "p.ini";
    WriteText(file, kProfile);
    char buffer[256];
    u32 result = GetPrivateProfileSectionA("main", buffer, sizeof buffer, file.c_str());
    // The explicit length keeps the embedded NULs: entries of 18, 10 and 13 bytes with their
    // terminators, plus the closing NUL, make 42.
    std::string want("Name=first value\n\0count=42\n\0name=second\n\0\0", 42);
    EXPECT_EQ(result, want.size());
    EXPECT_EQ(std::string(buffer, result), want);

    // Room for the first entry only: the others are skipped, size - 2.
    char small[24];
    // The first entry and the closing NUL take 19 of 24 bytes; the second would need 10 more. The
    // result is 24 - 2 = 22, not the length stored.
    EXPECT_EQ(GetPrivateProfileSectionA("MAIN", small, sizeof small, file.c_str()), 22u);
    EXPECT_EQ(std::string(small, 19), std::string("Name=first value\n\0\0", 19));
    EXPECT_EQ(GetPrivateProfileSectionA("Missing", buffer, sizeof buffer, file.c_str()), 0u);
    EXPECT_EQ(GetPrivateProfileSectionA("Main", buffer, sizeof buffer, (dir / "none").c_str()), 0u);
}

TEST(PrivateProfile, StringsAndNumbers) {
    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    std::string file = dir / "p.ini";
    WriteText(file, kProfile);
    char out[64];
    EXPECT_EQ(GetPrivateProfileStringA("Main", "NAME", "dflt", out, sizeof out, file.c_str()), 11u);
    EXPECT_STREQ(out, "first value");
    EXPECT_EQ(GetPrivateProfileStringA("Main", "absent", "dflt", out, sizeof out, file.c_str()), 4u);
    EXPECT_STREQ(out, "dflt");
    // A value that does not fit gives the default.
    EXPECT_EQ(GetPrivateProfileStringA("Main", "name", "d", out, 5, file.c_str()), 1u);
    EXPECT_STREQ(out, "d");
    EXPECT_EQ(GetPrivateProfileIntA("main", "count", 7, file.c_str()), 42u);
    EXPECT_EQ(GetPrivateProfileIntA("main", "none", 7, file.c_str()), 7u);
    EXPECT_EQ(GetPrivateProfileIntA("tail", "x", 7, file.c_str()), 1u);
    // The function returns unsigned, so the cast brings the default -1 back for the comparison.
    EXPECT_EQ(static_cast<i32>(GetPrivateProfileIntA("main", "none", -1, (dir / "no").c_str())), -1);
    EXPECT_FALSE(WritePrivateProfileStringA("Main", "count", "1", file.c_str()));
    // The refused write must leave the file as it was, so count still reads 42.
    EXPECT_EQ(GetPrivateProfileIntA("main", "count", 7, file.c_str()), 42u);
}

} // namespace
