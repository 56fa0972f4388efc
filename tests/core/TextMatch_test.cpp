/*
 * Checks searches that ignore case: the position of one text inside another, and the index of the
 * keyword a text begins with. The keywords come as arguments or as a table, in both cases ended by
 * a null pointer, and the first match wins; -1 means none. Only A to Z are folded.
 */
#include "core/text/TextMatch.h"

#include <gtest/gtest.h>

namespace {

TEST(FindTextNoCase, FirstPositionAnyCase) {
    const char* text = "Hello <SCRIPT> and </Script>";
    // The '<' at 6 starts like "</script" but fails on the next character, so the search goes on
    // to 19.
    EXPECT_EQ(FindTextNoCase(text, "</script"), text + 19);
    EXPECT_EQ(FindTextNoCase(text, "hello"), text);
    EXPECT_EQ(FindTextNoCase(text, "script>"), text + 7);
    EXPECT_EQ(FindTextNoCase(text, "t>"), text + 12);
    EXPECT_EQ(FindTextNoCase(text, "</scripts"), nullptr);
    EXPECT_EQ(FindTextNoCase("ab", "abc"), nullptr);
    EXPECT_EQ(FindTextNoCase(text, ""), nullptr);
    EXPECT_EQ(FindTextNoCase(nullptr, "a"), nullptr);
    EXPECT_EQ(FindTextNoCase(text, nullptr), nullptr);
    EXPECT_EQ(FindTextNoCase("\xC4", "\xE4"), nullptr) << "only A-Z fold";
}

TEST(IndexOfPrefixNoCase, FirstKeywordTheTextBeginsWith) {
    // "MAIL" would match too, but "MAIL-FROM:" at index 1 comes first.
    EXPECT_EQ(IndexOfPrefixNoCase("mail-from:<a@b>", "RCPT-TO:", "MAIL-FROM:", "MAIL", nullptr), 1);
    EXPECT_EQ(IndexOfPrefixNoCase("SPF1", "spf", nullptr), 0);
    EXPECT_EQ(IndexOfPrefixNoCase("spf", "SPF", nullptr), 0);      // equal counts
    EXPECT_EQ(IndexOfPrefixNoCase("sp", "SPF", nullptr), -1);      // a keyword longer than the text
    EXPECT_EQ(IndexOfPrefixNoCase("", "", "a", nullptr), -1);      // an empty text matches nothing
    EXPECT_EQ(IndexOfPrefixNoCase(nullptr, "a", nullptr), -1);
    // The null comes first, so the list has no keywords.
    EXPECT_EQ(IndexOfPrefixNoCase("abc", nullptr), -1);
    EXPECT_EQ(IndexOfPrefixNoCase("x-y", "X_Y", "X-", nullptr), 1);
    EXPECT_EQ(IndexOfPrefixNoCase("\xE4x", "\xC4X", nullptr), -1);  // only A-Z fold
}

TEST(IndexOfKeywordPrefix, UpperCaseTableTextFolded) {
    // The longer ALL_MAILBOX_PARAM must stand before ALL: the other way round, "all_mailbox_param"
    // would stop at ALL.
    static const char* const kGroups[] = {"ALL_MAILBOX_PARAM", "ALL", "TOP_MAILBOX", nullptr};
    static const char* const kUnits[] = {"DAY", "WEEK", "MONTH", nullptr};
    static const char* const kEmpty[] = {nullptr};
    static const char* const kLower[] = {"week", nullptr};
    EXPECT_EQ(IndexOfKeywordPrefix("weekly", kUnits), 1);
    EXPECT_EQ(IndexOfKeywordPrefix("Month", kUnits), 2);
    EXPECT_EQ(IndexOfKeywordPrefix("all", kGroups), 1);
    EXPECT_EQ(IndexOfKeywordPrefix("all_mailbox_param", kGroups), 0);
    // The whole keyword has to be present in the text; a text that is only the start of
    // TOP_MAILBOX does not match.
    EXPECT_EQ(IndexOfKeywordPrefix("top", kGroups), -1);
    EXPECT_EQ(IndexOfKeywordPrefix("", kUnits), -1);
    EXPECT_EQ(IndexOfKeywordPrefix(nullptr, kUnits), -1);
    EXPECT_EQ(IndexOfKeywordPrefix("day", kEmpty), -1);
    EXPECT_EQ(IndexOfKeywordPrefix("day", nullptr), -1);
    EXPECT_EQ(IndexOfKeywordPrefix("week", kLower), -1);  // the table is not folded
}

}  // namespace
