/*
 * Checks path comparison, character classes, in-place text changes, number formatting and code
 * page conversion. Expected values come from tables and from outside references: the C library for
 * classes and decimal text, Python's codecs for the code pages. Classes and case changes are
 * confined to ASCII, so bytes from 128 up belong to no class and pass through strlwr and strupr
 * unchanged.
 */
#include "core/winport/TextHelpers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

TEST(ComparePathText, ModesAndPrefixFlags) {
    // Flag 1 ignores case, 2 takes both kinds of slash as equal, 4 accepts a first text that is a
    // prefix of the second, and 8 the reverse. So "abc" against "abcdef" is equal under 4 and
    // different under 8.
    struct Case {
        const char* a;
        const char* b;
        u32 flags;
        bool equal;
    } cases[] = {
        {"a/b", "A\\B", 3, true},   {"a/b", "A\\B", 1, false},
        {"a/b", "a\\b", 2, true},   {"a/b", "A/B", 0, false},
        {"abc", "abcdef", 4, true}, {"abc", "abcdef", 8, false},
        {"abcdef", "abc", 8, true}, {"abcdef", "abc", 4, false},
        {"abc", "abc", 0, true},    {"abc", "abc", 8, true},
        {"", "", 0, true},          {"", "x", 4, true},
        {"x", "", 8, true},         {"Proc:", "proc:\t12", 1 | 4, true},
    };
    int i = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(ComparePathText(c.a, c.b, c.flags) == 0, c.equal)
            << "case " << i << ": " << c.a << " / " << c.b;
        i++;
    }
}

TEST(ComparePathText, SignFollowsTheFirstDifference) {
    EXPECT_LT(ComparePathText("abc", "abd", 0), 0);
    EXPECT_GT(ComparePathText("abd", "abc", 0), 0);
    // The end of the shorter text counts as byte 0, so the result is 0 - 'd'.
    EXPECT_EQ(ComparePathText("abc", "abcd", 0), -'d');
    EXPECT_GT(ComparePathText("abcd", "abc", 0), 0);
    // Bytes count as signed chars: 0xE9 sorts before "a".
    EXPECT_LT(ComparePathText("\xE9", "a", 0), 0);
    // Without regard to case, the folded bytes are compared.
    EXPECT_LT(ComparePathText("a", "B", 1), 0);
    // Unfolded, 'a' is 0x61 and 'B' is 0x42, so the order turns round.
    EXPECT_GT(ComparePathText("a", "B", 0), 0);
}

TEST(IsctypeL, AgreesWithTheCLibraryClasses) {
    for (int c = 0; c < 256; c++) {
        // The C library's answer counts below 128 only, which makes the expected result for higher
        // bytes false in every class.
        bool ascii = c < 128;
        EXPECT_EQ(isctype_l(c, kCtypeUpper, nullptr) != 0, ascii && isupper(c)) << c;
        EXPECT_EQ(isctype_l(c, kCtypeLower, nullptr) != 0, ascii && islower(c)) << c;
        EXPECT_EQ(isctype_l(c, kCtypeDigit, nullptr) != 0, ascii && isdigit(c)) << c;
        EXPECT_EQ(isctype_l(c, kCtypeSpace, nullptr) != 0, ascii && isspace(c)) << c;
        EXPECT_EQ(isctype_l(c, kCtypePunct, nullptr) != 0, ascii && ispunct(c)) << c;
        EXPECT_EQ(isctype_l(c, kCtypeControl, nullptr) != 0, ascii && iscntrl(c)) << c;
        EXPECT_EQ(isctype_l(c, kCtypeBlank, nullptr) != 0, c == ' ') << c;
        EXPECT_EQ(isctype_l(c, kCtypeHex, nullptr) != 0, ascii && isxdigit(c)) << c;
    }
    // A tab is white space (0x8) but not a blank (0x40). The mask 0x157 contains 0x40 and not 0x8,
    // which is why it takes ' ' and refuses '\n'.
    EXPECT_EQ(isctype_l('\t', 0x40, nullptr), 0);
    EXPECT_NE(isctype_l('\t', 0x8, nullptr), 0);
    // 0x157: letters, digits, punctuation and blanks.
    EXPECT_NE(isctype_l('x', 0x157, nullptr), 0);
    EXPECT_NE(isctype_l(' ', 0x157, nullptr), 0);
    EXPECT_EQ(isctype_l('\n', 0x157, nullptr), 0);
    // -1 is the value of EOF and belongs to no class.
    EXPECT_EQ(isctype_l(-1, 0xFF, nullptr), 0);
}

TEST(CaseAndReverse, InPlace) {
    char text[] = "MiXeD 123 \xC4";
    EXPECT_EQ(strlwr(text), text);
    EXPECT_STREQ(text, "mixed 123 \xC4");
    EXPECT_STREQ(strupr(text), "MIXED 123 \xC4");
    wchar_t wide[] = L"MiXeD";
    EXPECT_STREQ(wcslwr(wide), L"mixed");
    EXPECT_STREQ(wcsupr(wide), L"MIXED");
    char odd[] = "abcde";
    EXPECT_STREQ(strrev(odd), "edcba");
    char even[] = "ab";
    EXPECT_STREQ(strrev(even), "ba");
    char empty[] = "";
    EXPECT_STREQ(strrev(empty), "");
}

TEST(BackslashesToSlashes, EveryBackslashInPlace) {
    // Two backslashes in a row become two slashes; separators are not merged.
    char path[] = "\\a\\b/c\\\\d\\";
    EXPECT_EQ(BackslashesToSlashes(path), path);
    EXPECT_STREQ(path, "/a/b/c//d/");
    char none[] = "";
    EXPECT_STREQ(BackslashesToSlashes(none), "");
}

TEST(Itoa, DecimalWhateverTheRadix) {
    // The smallest int is written as a difference because 2147483648 does not fit an int. Its text
    // has 11 characters, which with the terminator fills the 12 bytes of buf.
    for (int v : {0, 7, -42, 2147483647, -2147483647 - 1}) {
        for (int radix : {2, 10, 16}) {
            char buf[12], want[16];
            snprintf(want, sizeof want, "%d", v);
            EXPECT_STREQ(itoa(v, buf, radix), want) << v << " radix " << radix;
        }
    }
}

// Python's own codecs for code pages 1252 and 850: the bytes that map
// exactly must map the same way here.
std::string PythonTable(const char* from, const char* to) {
    // Prints one number for each byte from 128 to 255: the byte it becomes in the target code
    // page, or -1 where decoding or encoding fails.
    std::string cmd = std::string("python3 -c \"import sys\nfor b in range(128, 256):\n  try: "
                                  "sys.stdout.write('%d ' % bytes([b]).decode('") +
                      from + "').encode('" + to +
                      "')[0])\n  except Exception: sys.stdout.write('-1 ')\"";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (f && fgets(buf, sizeof buf, f))
        out += buf;
    if (f) pclose(f);
    return out;
}

TEST(CharToOemA, AgreesWithPythonCodecsWhereTheMappingIsExact) {
    struct Direction {
        const char* from;
        const char* to;
        bool (*convert)(const char*, char*);
    } directions[] = {{"cp1252", "cp850", CharToOemA}, {"cp850", "cp1252", OemToCharA}};
    for (const Direction& d : directions) {
        std::string table = PythonTable(d.from, d.to);
        ASSERT_FALSE(table.empty());
        const char* p = table.c_str();
        int exact = 0;
        for (int b = 128; b < 256; b++) {
            int want = 0, used = 0;
            // %n stores how many characters were read, so p moves on by one table entry per byte.
            ASSERT_EQ(sscanf(p, "%d%n", &want, &used), 1);
            p += used;
            char in[2] = {static_cast<char>(b), 0}, out[2] = {1, 1};
            EXPECT_TRUE(d.convert(in, out));
            // Bytes marked -1 have no exact counterpart, so their substitute is not compared. It
            // still must not be 0, which would end the text early.
            if (want >= 0) {
                EXPECT_EQ(static_cast<u8>(out[0]), want) << d.from << " byte " << b;
                exact++;
            }
            EXPECT_NE(out[0], 0) << d.from << " byte " << b;
            EXPECT_EQ(out[1], 0);
        }
        // Without this floor, a table made up almost wholly of -1 would pass with hardly a byte
        // compared.
        EXPECT_GT(exact, 90) << d.from;
    }
}

TEST(CharToOemA, AsciiUnchangedAndOemControlExtras) {
    char out[8];
    CharToOemA("Az09~", out);
    EXPECT_STREQ(out, "Az09~");
    // The literal is split because a hex escape takes in every hex digit that follows: "\x15a"
    // would be read as one escape.
    OemToCharA("\x0F\x14\x15"
               "a",
               out);
    EXPECT_STREQ(out, "\xA4\xB6\xA7"
                      "a");
    char same[] = "\xE9t\xE9"; // in place: 1252 e-acute is 0x82 in 850
    CharToOemA(same, same);
    EXPECT_STREQ(same, "\x82t\x82");
}

TEST(SmallHelpers, PointerChecksAndOverlappingMove) {
    int x = 0;
    EXPECT_TRUE(IsBadReadPtr(nullptr, 4));
    // The length does not enter the result: an int passes for 1 << 20 bytes, and null is bad even
    // for 0 bytes.
    EXPECT_FALSE(IsBadReadPtr(&x, 1 << 20));
    EXPECT_TRUE(IsBadWritePtr(nullptr, 0));
    EXPECT_FALSE(IsBadWritePtr(&x, 4));
    char buf[] = "abcdefgh";
    // The ranges overlap. Copying front to back would reread bytes already replaced and give
    // "abababah"; the second move overlaps the other way, so one fixed direction cannot serve
    // both.
    MoveMemory(buf + 2, buf, 5);
    EXPECT_STREQ(buf, "ababcdeh");
    MoveMemory(buf, buf + 1, 3);
    EXPECT_STREQ(buf, "babbcdeh");
}

} // namespace
