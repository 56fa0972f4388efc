/*
 * Checks in-place trimming, quote-aware splitting and case-insensitive wildcard matching. Trimming
 * and splitting work on a writable copy of each input, while the matcher only gets read-only
 * strings. Tables pin down the edge cases first; the matcher is then compared with the C library's
 * fnmatch on random input and finally run on a long input with many stars.
 */
#include "core/containers/CStringTokens.h"
#include "core/containers/WildcardMatch.h"

#include <gtest/gtest.h>

#include <fnmatch.h>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(TrimChars, BothEndsInPlace) {
    struct Case {
        const char* in;
        const char* set;
        const char* out;
    } cases[] = {
        {"  a b  ", " ", "a b"}, {"\t;x;\t", "\t;", "x"}, {"xxx", "x", ""},    {"", " ", ""},
        {" a ", "", " a "},      {" a ", nullptr, " a "}, {"abc", "z", "abc"},
    };
    for (const Case& c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        // The result must be buf itself, so leading characters are removed by moving the text to
        // the front, not by returning a later pointer. A null or empty set leaves the text as it
        // was.
        EXPECT_EQ(TrimChars(buf, c.set), buf);
        EXPECT_STREQ(buf, c.out) << "\"" << c.in << "\"";
    }
}

// Splits a private copy, since the tokens are pointers into the text that was split. They are
// copied into strings before buf goes out of scope. The array has one slot more than the size
// passed on, so a size of 0 still comes with a real array.
std::vector<std::string> StringTokensSplit(const char* text, u64 size, const char* seps, const char* trim,
                               bool dropEmpty) {
    std::string buf(text);
    std::vector<char*> tokens(size + 1, nullptr);
    u64 n = SplitQuotedInPlace(tokens.data(), size, buf.data(), seps, trim, dropEmpty);
    EXPECT_LE(n, size);
    std::vector<std::string> out;
    for (u64 i = 0; i < n; i++)
        out.push_back(tokens[i]);
    return out;
}

TEST(SplitQuotedInPlace, QuotesEmptiesAndFullArrays) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        u64 size;
        const char* seps;
        const char* trim;
        bool dropEmpty;
        V want;
    } cases[] = {
        {"a,\"b,c\",,d", 10, ",", nullptr, true, {"a", "b,c", "d"}},
        {"a,\"b,c\",,d", 10, ",", nullptr, false, {"a", "b,c", "", "d"}},
        {"", 10, ",", nullptr, false, {""}},
        {"", 10, ",", nullptr, true, {}},
        {"a,b", 10, "", nullptr, false, {"a,b"}},
        {"a,b,c,d", 2, ",", nullptr, false, {"a", "b"}}, // the rest is dropped
        {"a,b", 0, ",", nullptr, false, {}},
        {" a , b ", 10, ",", " ", false, {"a", "b"}},
        {"\"x y\" z", 10, " ", nullptr, false, {"x y", "z"}},
        {"a;b c", 10, "; ", nullptr, false, {"a", "b", "c"}},
        {"ab\"c,d\",e",
         10,
         ",",
         nullptr,
         false,
         {"ab\"c,d", "e"}}, // a quote inside keeps the separator; the closing one ends the token
        {"\"open,end", 10, ",", nullptr, false, {"open,end"}},
        {",", 10, ",", nullptr, false, {"", ""}},
    };
    int i = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(StringTokensSplit(c.text, c.size, c.seps, c.trim, c.dropEmpty), c.want)
            << "case " << i << ": " << c.text;
        i++;
    }
}

// A star has to be able to give up an early match: for "*a*b" on "xaxxbb" the second star must run
// past the first b, because the pattern's b has to land on the end of the text.
TEST(WildcardMatchNoCase, Cases) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*.TXT", "readme.txt", true},
        {"a?c", "ABC", true},
        {"a?c", "ac", false},
        {"*", "", true},
        {"", "x", false},
        {"", "", true},
        {"**", "abc", true},
        {"a*", "a", true},
        {"*a", "bab", false},
        {"*a*b", "xaxxbb", true},
        {"?", "", false},
        {"a*b*c", "abcbc", true},
        {"a*b*c", "acb", false},
        {"*x*", "XYZ", true},
        {"\xC4", "\xE4", false}, // only A-Z fold
        {"*ab", "aab", true},
        {"*?", "", false},
        {"?*", "q", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMatchNoCase(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
    }
}

TEST(WildcardMatchNoCase, AgreesWithFnmatchCasefold) {
    // The fixed seed repeats the same pairs on each run. The alphabet leaves out brackets and
    // backslashes, which fnmatch treats as special, and the remainder by 6 never picks the array's
    // terminator.
    std::mt19937 rng(15);
    const char alphabet[] = "abAB*?";
    for (int round = 0; round < 20000; round++) {
        std::string pattern, text;
        for (u32 i = rng() % 8; i > 0; i--)
            pattern += alphabet[rng() % 6];
        for (u32 i = rng() % 10; i > 0; i--)
            text += "abAB"[rng() % 4];
        bool want = fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
        ASSERT_EQ(WildcardMatchNoCase(pattern.c_str(), text.c_str()), want)
            << pattern << " / " << text;
    }
}

TEST(WildcardMatchNoCase, ManyStarsAndLongTextsNeedNoStack) {
    std::string pattern;
    for (int i = 0; i < 1000; i++)
        pattern += "*a";
    std::string text(5000, 'a');
    EXPECT_TRUE(WildcardMatchNoCase(pattern.c_str(), text.c_str()));
    // No b occurs in the text, so the match must fail. A matcher that retried each earlier star
    // would take far too long to find that out.
    pattern += "b";
    EXPECT_FALSE(WildcardMatchNoCase(pattern.c_str(), text.c_str()));
}

} // namespace
