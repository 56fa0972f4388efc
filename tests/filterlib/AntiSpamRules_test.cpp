// The building blocks of the antispam checks: tag expansion and negative
// expressions, the meta calculator, the tokenizer and score classes, the
// digest limits, and the text tests of the header heuristics.

#include "filterlib/antispam/AntiSpamDigests.h"
#include "filterlib/antispam/AntiSpamExpressions.h"
#include "filterlib/antispam/AntiSpamHeuristics.h"
#include "filterlib/antispam/AntiSpamMeta.h"
#include "filterlib/antispam/AntiSpamTagExpansion.h"
#include "filterlib/antispam/AntiSpamTokens.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(AntiSpamRules, TagExpansion) {
    TagExpansion out;
    ASSERT_TRUE(ExpandRuleTags("/<inter W1><V><I><A>gra/i", &out));
    EXPECT_STREQ(out.main, R"~(/([vu]|\\\/)\W?[ilt|!1y?\xcc\xcd\xce\xcf\xec\xed\xee\xef]\W?[gra\@\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xe4\xe3\xe2\xe0\xe1\xe2\xe3\xe4\xe5\xe60o]gra/i)~");
    EXPECT_FALSE(out.hasNegative);

    ASSERT_TRUE(ExpandRuleTags("/<inter W0>foo(?!bar)\\w+/", &out));
    EXPECT_STREQ(out.main, "/foo\\w+/");
    ASSERT_TRUE(out.hasNegative);
    EXPECT_STREQ(out.negative, "/foobar/");

    // Post texts follow each class; "/\b" counts as the start; unknown tags
    // and a lone "<" stay.
    ASSERT_TRUE(ExpandRuleTags("/\\b<inter W2><post P2><B><O>x<nope> <", &out));
    EXPECT_STREQ(out.main, "/\\b[b8]{1,2}\\W{0,2}[go0\\xd2\\xd3\\xd4\\xd5\\xd6\\xd8\\xf0\\xf2\\xf3\\xf4\\xf5\\xf6\\xf8]{1,2}x<nope> <");

    // A rule whose expansion would overflow the buffer is refused, not cut.
    std::string big = "/<inter SP>";
    for (int i = 0; i < 200; ++i)
        big += "<A>";
    big += "/";
    EXPECT_FALSE(ExpandRuleTags(big.c_str(), &out));
    EXPECT_EQ(CompileExpressionRule(1, 0, big.c_str()), nullptr);
}

TEST(AntiSpamRules, NegativeExpressionMatching) {
    std::unique_ptr<ExpressionRule, void (*)(ExpressionRule*)> rule(
        CompileExpressionRule(7, 0, "/<inter W0>foo(?!bar)\\w+/"), [](ExpressionRule* r) {
            ExpressionRuleTraits::Release(r);
        });
    ASSERT_NE(rule, nullptr);
    RegexScratch scratch{};
    RegexRegisters regs{};
    struct Case {
        const char* text;
        u32 want;
    } cases[] = {{"a foobaz b", 7}, {"foobarx", 0}, {"foobarx and foobaz", 7}, {"nothing", 0}, {"", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(MatchExpressionRule(rule.get(), &scratch, &regs, c.text, static_cast<u32>(std::strlen(c.text))),
                  c.want)
            << c.text;
    // The record's ignore-case flag counts unless the rule carries flags.
    std::unique_ptr<ExpressionRule, void (*)(ExpressionRule*)> folded(CompileExpressionRule(8, 1, "/offer/"),
                                                                      [](ExpressionRule* r) {
                                                                          ExpressionRuleTraits::Release(r);
                                                                      });
    ASSERT_NE(folded, nullptr);
    EXPECT_EQ(MatchExpressionRule(folded.get(), &scratch, &regs, "OFFER", 5), 8u);
    EXPECT_EQ(CompileExpressionRule(9, 0, "/unclosed(/"), nullptr);
    RegexScratchFree(&scratch);
    std::free(regs.start);
    std::free(regs.end);
}

class MetaCase : public ::testing::Test {
protected:
    // The value of a stream, or -999 when the evaluation fails.
    int Eval(std::vector<u32> tokens) {
        CMetaCalc calc(tokens.data(), static_cast<u32>(tokens.size()), &hits);
        int value = 0;
        return calc.Evaluate(&value) ? value : -999;
    }
    ScanHits hits;
};

TEST_F(MetaCase, Streams) {
    hits.Hit(12, nullptr);
    hits.Hit(32, nullptr);
    const u32 kMin = 0x80000000u;
    struct Case {
        std::vector<u32> tokens;
        int want;
    } cases[] = {
        {{100, 12, 10, 100, 32, 0}, 1},
        {{100, 12, 10, 100, 40, 0}, 0},
        {{3, 100, 40, 0}, 1},
        {{3, 100, 12, 0}, 0},
        {{101, 7, 14, 101, 0, 0}, 0},
        {{101, 7, 15, 101, 0, 0}, 0},
        {{101, kMin, 14, 101, 0xFFFFFFFFu, 0}, 0},  // INT_MIN / -1
        {{101, kMin, 15, 101, 0xFFFFFFFFu, 0}, 0},
        {{101, 2, 12, 101, 3, 16, 101, 4, 0}, 14},  // 2 + 3 * 4
        {{1, 101, 2, 12, 101, 3, 2, 16, 101, 4, 0}, 20},
        {{101, 10, 13, 101, 3, 13, 101, 2, 0}, 5},  // left-associative
        {{101, 1, 20, 101, 33, 0}, 2},              // shift count modulo 32
        {{101, 0xFFFFFFF0u, 21, 101, 2, 0}, -4},    // keeps the sign
        {{101, 5, 8, 101, 3, 11, 101, 0, 0}, 1},
        {{101, 0x7FFFFFFFu, 12, 101, 1, 0}, INT_MIN},  // wraps
        {{101, 1, 9}, -999},                            // operand missing
        {{1, 101, 1, 0}, -999},                         // ")" missing
        {{100}, -999},                                  // rule number missing
        {{2, 0}, -999},
        {{101, 6}, 6},  // the stream's end reads as its end token
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(Eval(cases[i].tokens), cases[i].want) << "case " << i;
    // Nesting deeper than the limit fails instead of exhausting the stack.
    std::vector<u32> deep(10000, 1);
    deep.push_back(101);
    deep.push_back(1);
    EXPECT_EQ(Eval(deep), -999);
    std::vector<u32> nots(10000, 3);
    nots.push_back(101);
    nots.push_back(1);
    EXPECT_EQ(Eval(nots), -999);
}

TEST(AntiSpamRules, ScoreClasses) {
    struct Case {
        i32 score;
        u32 cls;
    } cases[] = {{-1000, 0}, {-980, 0}, {-979, 1}, {-950, 1}, {-900, 1}, {-899, 2}, {-600, 2}, {-599, 3},
                 {-200, 3},  {-199, 4}, {0, 4},    {200, 4},   {201, 5},   {600, 5},  {601, 6},  {900, 6},
                 {901, 7},   {950, 7},  {980, 7},  {981, 8}};
    for (const Case& c : cases)
        EXPECT_EQ(ScoreClass(c.score), c.cls) << c.score;
}

TEST(AntiSpamRules, DigestLimits) {
    MessageDigest d[kDigestSlots];
    std::string body(kDigestBodyLimit, 'x');
    ComputeBodyDigests(reinterpret_cast<const u8*>(body.data()), static_cast<u32>(body.size()), d);
    EXPECT_FALSE(d[0].present || d[1].present || d[2].present);
    body.resize(kDigestBodyLimit - 1);
    body[5] = 'y';
    ComputeBodyDigests(reinterpret_cast<const u8*>(body.data()), static_cast<u32>(body.size()), d);
    EXPECT_FALSE(d[0].present);
    EXPECT_FALSE(d[1].present);
    // "xyx": longer than 7 characters is needed.
    EXPECT_FALSE(d[2].present);
    // Blanks and tabs alternate, so every whitespace character differs from
    // the one kept before it: 30 of them and three line feeds.
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += std::string("word") + (i % 2 ? "\t" : " ") + (i % 10 == 9 ? "\n" : "");
    text += "(a) <b> 'c' !?\n";
    ComputeBodyDigests(reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()), d);
    EXPECT_TRUE(d[0].present);
    EXPECT_TRUE(d[1].present);
    EXPECT_FALSE(d[2].present);  // only when digest 0 or 1 is missing
    EXPECT_EQ(std::strlen(d[0].hex), 32u);
}

TEST(AntiSpamRules, HeuristicTextTests) {
    EXPECT_TRUE(IsShouting("RE: [info] FREE OFFER NOW", 5, 10, true));
    EXPECT_FALSE(IsShouting("Re: Free stuff", 5, 10, true));
    EXPECT_FALSE(IsShouting("FREE", 5, 10, true));
    EXPECT_TRUE(IsShouting("AAAAAA then lower", 5, 5, false));
    EXPECT_FALSE(IsShouting("AAAAAAa", 5, 10, false));
    EXPECT_TRUE(DomainsRelated("example.com", "mail.example.com"));
    EXPECT_FALSE(DomainsRelated("example.com", "badexample.com"));
    EXPECT_TRUE(DomainsRelated("a.b", "a.b"));
    EXPECT_FALSE(DomainsRelated("", "x.com"));
    EXPECT_TRUE(IsFreemailDomain("yahoo.de"));
    EXPECT_TRUE(IsFreemailDomain("yahoo.co.uk"));
    EXPECT_FALSE(IsFreemailDomain("yahoo.example.com"));
    EXPECT_TRUE(IsFreemailDomain("gmail.com"));
    EXPECT_FALSE(HasForeignCharacters("caf\xE9"));
    EXPECT_TRUE(HasForeignCharacters("\xE4\xF6"));
    EXPECT_TRUE(IsBlank(" \t\r\n"));
    EXPECT_FALSE(IsBlank(" x"));
}

} // namespace
