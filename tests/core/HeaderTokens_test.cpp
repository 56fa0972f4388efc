/*
 * Fixes the behaviour of small text helpers: cutting a token out of a header, finding the file
 * name in a path, adding quotes and resolving backslash escapes. The quoting helpers rewrite the
 * caller's buffer in place, so it needs room for two more characters. CopyHeaderToken and
 * UnescapeC write to a separate buffer, and only the latter is told its size.
 */
#include "core/text/HeaderTokens.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A quoted token ends at the closing quote or the end of the text, a plain one at a blank, tab or
// ";".
TEST(CopyHeaderToken, QuotedAndPlainTokens) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\"a b\";x", "a b"},
        {"name=val; x", "name=val"},
        {"tok\tmore", "tok"},
        {"\"open", "open"},
        {"", ""},
        {";x", ""},
        {"a b", "a"},
        {"\"\"rest", ""},
    };
    for (const Case& c : cases) {
        char out[64];
        // The filler makes a missing terminating zero show up as extra "#" characters.
        memset(out, '#', sizeof out);
        CopyHeaderToken(c.in, out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

// The result points just past the last "/", "\\" or ":". In "a\\b:c/d" the last one is the "/" at
// offset 5, which gives 6.
TEST(FindFileNamePart, LastSeparatorOfAnyKind) {
    struct Case {
        const char* path;
        i64 offset;
    } cases[] = {
        {"dir/sub\\file.txt", 8}, {"C:name", 2}, {"dir/", 4}, {"", 0}, {"plain", 0},
        {"a\\b:c/d", 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindFileNamePart(c.path) - c.path, c.offset) << c.path;
    }
}

TEST(QuoteIfNeeded, QuotesOnlyWhenNeededOrForced) {
    struct Case {
        const char* in;
        bool force;
        const char* out;
    } cases[] = {
        {"a b", false, "\"a b\""},     {"ab", false, "ab"},          {"ab", true, "\"ab\""},
        {"\"x y\"", false, "\"x y\""}, {"\"x y\"", true, "\"x y\""}, {"", true, ""},
        {"a\tb", false, "\"a\tb\""},   {"a\"b", false, "\"a\"b\""},
    };
    for (const Case& c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        EXPECT_EQ(QuoteIfNeeded(buf, c.force), buf);
        EXPECT_STREQ(buf, c.out) << c.in << " force " << c.force;
    }
}

TEST(QuoteIfNeeded, WideFormFollowsTheSameRules) {
    wchar_t buf[16] = L"a b";
    QuoteIfNeededW(buf, false);
    EXPECT_STREQ(buf, L"\"a b\"");
    wchar_t plain[16] = L"ab";
    QuoteIfNeededW(plain, false);
    EXPECT_STREQ(plain, L"ab");
    // The buffer still holds ab from the unforced call, so the quotes can only come from force.
    QuoteIfNeededW(plain, true);
    EXPECT_STREQ(plain, L"\"ab\"");
}

TEST(UnescapeC, EscapesAndLeftovers) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a\\tb\\x41\\101\\q", std::string("a\tbAA\\q")},
        {"\\a\\b\\f\\n\\r\\t\\v", std::string("\a\b\f\n\r\t\v")},
        {"\\'\\\"\\\\", std::string("'\"\\")},
        {"\\x4", std::string("\\x4")},   // one hex digit: no escape
        {"\\x4a1", std::string("J1")},   // exactly two digits are used
        {"\\400", std::string("\\400")}, // first octal digit above 3
        {"\\0000", std::string("\0"
                               "0",
                               2)}, // three digits, then a plain 0
        {"end\\", std::string("end\\")},
    };
    for (const Case& c : cases) {
        char out[64];
        u64 n = UnescapeC(out, c.in, sizeof out);
        // The comparison uses the returned length because a result may contain a zero byte, as
        // "\\0000" does.
        EXPECT_EQ(std::string(out, n), c.out) << c.in;
        EXPECT_EQ(out[n], 0) << c.in;
    }
}

TEST(UnescapeC, StopsAtTheOutputSize) {
    char out[4];
    // The size includes the terminating zero: tab, "a" and "b" fill three bytes, and the returned
    // 3 leaves the zero out.
    EXPECT_EQ(UnescapeC(out, "\\tabcdef", sizeof out), 3u);
    EXPECT_STREQ(out, "\tab");
    char one[1] = {'x'};
    EXPECT_EQ(UnescapeC(one, "abc", 1), 0u);
    EXPECT_EQ(one[0], 0);
}

} // namespace
