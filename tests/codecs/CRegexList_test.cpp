// Pattern lists: syntax names, wildcard and regular-expression entries,
// first match wins, rejected patterns, lengths and clearing.

#include <gtest/gtest.h>

#include <string>

#include "codecs/regex/RegexSyntax.h"
#include "codecs/regex/CRegexList.h"

namespace {

struct Case {
    const char* text;
    // A length of -1 takes the text up to its terminating zero; any other value is the exact
    // number of bytes to search.
    i32 length;
    const char* want;  // pattern text of the expected entry, or null
};

// Taking the array by reference lets N follow from the table, so rows can be added without keeping
// a count.
template <size_t N>
void ExpectMatches(const CRegexList& list, const Case (&cases)[N]) {
    for (const Case& c : cases) {
        // Match returns the text of the entry that hit, not a position in the searched text. That
        // is how the tables can tell which of several matching entries won.
        const char* got = list.Match(c.text, c.length);
        if (c.want)
            EXPECT_STREQ(got, c.want) << c.text;
        else
            EXPECT_EQ(got, nullptr) << c.text;
    }
}

TEST(CRegexList, SyntaxNames) {
    struct NameCase {
        const char* name;
        i32 value;
    };
    // Names compare without regard to case but must fit exactly: "perl " with its trailing blank
    // is unknown. Unknown, empty and null names all fall back to 43292, the value of "egrep".
    const NameCase cases[] = {
        {"awk", 778441},     {"gnu-awk", 1290317}, {"posix-awk", 766685}, {"grep", 2822},
        {"egrep", 43292},    {"posix-egrep", 47900}, {"dos", 0},          {"perl", 127837},
        {"PERL", 127837},    {"Dos", 0},           {"Posix-Egrep", 47900}, {"pcre", 43292},
        {"", 43292},         {nullptr, 43292},     {"perl ", 43292},
    };
    for (const NameCase& c : cases) {
        CRegexList list(c.name);
        EXPECT_EQ(list.syntax, c.value) << (c.name ? c.name : "(null)");
        EXPECT_EQ(list.SetSyntax(c.name), c.value) << (c.name ? c.name : "(null)");
    }
    // The table's values are the engine's named syntaxes.
    EXPECT_EQ(static_cast<u32>(CRegexList("awk").syntax), REGEX_SYNTAX_AWK);
    EXPECT_EQ(static_cast<u32>(CRegexList("posix-awk").syntax), REGEX_SYNTAX_POSIX_AWK);
}

// Entries already added were compiled under the current syntax, so GetSyntax switches to the named
// one only while the list is empty. After RemoveAll it follows the name again.
TEST(CRegexList, GetSyntaxKeepsTheSyntaxOfAFilledList) {
    CRegexList list("perl");
    EXPECT_EQ(list.GetSyntax("grep"), 2822);  // empty: takes the new name
    EXPECT_EQ(list.GetSyntax("perl"), 127837);
    ASSERT_EQ(list.Add("a(b|c)+d", -1, 0), 1);
    EXPECT_EQ(list.GetSyntax("grep"), 127837);
    EXPECT_EQ(list.GetSyntax(nullptr), 127837);
    list.RemoveAll();
    EXPECT_EQ(list.list.count, 0);
    EXPECT_EQ(list.GetSyntax("dos"), 0);
}

TEST(CRegexList, WildcardMasksMatchTheWholeText) {
    CRegexList list("DOS");
    ASSERT_EQ(list.syntax, 0);
    ASSERT_EQ(list.Add("*.exe", -1, 0), 1);
    ASSERT_EQ(list.Add("report?.txt", -1, 0), 1);
    ASSERT_EQ(list.Add("*.scr|ignored", 5, 0), 1);  // length cuts the mask
    // Masks ignore case without any flag. A length of 7 cuts "run.exe trailing" to "run.exe",
    // which then fits; without the cut a mask has to cover the text to its end, so "setup.exe.txt"
    // fails.
    const Case cases[] = {
        {"SETUP.EXE", -1, "*.exe"},       {"setup.exe.txt", -1, nullptr}, {"Report1.TXT", -1, "report?.txt"},
        {"report12.txt", -1, nullptr},    {"x.scr", -1, "*.scr"},       {"x.scr|ignored", -1, nullptr},
        {"run.exe trailing", 7, "*.exe"}, {"", -1, nullptr},
    };
    ExpectMatches(list, cases);
}

TEST(CRegexList, RegularExpressionsMatchAnywhereFirstWins) {
    CRegexList perl("perl");
    ASSERT_EQ(perl.Add("a(b|c)+d", -1, 0), 1);
    EXPECT_STREQ(perl.Match("xxabcbd", -1), "a(b|c)+d");
    EXPECT_EQ(perl.Match("xxabcbe", -1), nullptr);

    CRegexList list("egrep");
    // The flag belongs to this entry alone; the two added after it stay case-sensitive.
    ASSERT_EQ(list.Add("viagra|cialis", -1, REGEX_COMPILE_IGNORE_CASE), 1);
    ASSERT_EQ(list.Add("^Subject: .*free", -1, 0), 1);
    ASSERT_EQ(list.Add("free", -1, 0), 1);
    EXPECT_EQ(list.list.count, 3);
    // List order decides, not the place in the text: in the row with the zero byte all three
    // entries match, and the first added wins although "viagra" stands last. Its length is 9 + 4 +
    // 1 + 6 = 20.
    const Case cases[] = {
        {"buy VIAGRA now", -1, "viagra|cialis"},
        {"Subject: totally free", -1, "^Subject: .*free"},
        {"it is free", -1, "free"},
        {"nothing here", -1, nullptr},
        {"free", 3, nullptr},  // the length ends the text before the match
        {"Subject: free\0viagra", 20, "viagra|cialis"},  // bytes past a zero are searched
        {"", -1, nullptr},
    };
    ExpectMatches(list, cases);

    // grep syntax: parentheses and bars are literal without backslashes.
    CRegexList grep("grep");
    ASSERT_EQ(grep.Add("a(b|c)", -1, 0), 1);
    EXPECT_EQ(grep.Match("ab", -1), nullptr);
    EXPECT_STREQ(grep.Match("xa(b|c)", -1), "a(b|c)");
}

TEST(CRegexList, RejectedPatternLeavesTheListUnchanged) {
    CRegexList list("perl");
    ASSERT_EQ(list.Add("ok", -1, 0), 1);
    // An open group, an open bracket, an unknown character class and a lone backslash at the end.
    // Each must give 0 and leave the count at 1.
    const char* bad[] = {"(", "[a", "[[:nope:]]", "x\\"};
    for (const char* b : bad) {
        EXPECT_EQ(list.Add(b, -1, 0), 0) << b;
        EXPECT_EQ(list.list.count, 1) << b;
    }
    EXPECT_EQ(list.Add(nullptr, -1, 0), 0);
    EXPECT_STREQ(list.Match("is ok", -1), "ok");
    EXPECT_EQ(list.Match(nullptr, -1), nullptr);
}

TEST(CRegexList, SearchErrorsCountAsNoMatch) {
    CRegexList list("perl");
    ASSERT_EQ(list.Add("(a|b)*c", -1, 0), 1);  // runs into the failure-stack limit
    ASSERT_EQ(list.Add("a", -1, 0), 1);
    // There is no "c" in the text, so the first entry cannot match and its search ends in an
    // error. That must not end the whole call: the second entry still has to be tried and found.
    std::string text(200000, 'a');
    EXPECT_STREQ(list.Match(text.data(), static_cast<i32>(text.size())), "a");
}

}  // namespace
