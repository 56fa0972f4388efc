// The byte automaton that rules out subjects and start positions before the
// backtracking matcher runs: which patterns get one, that searches with it
// give exactly the results of searches without it (registers included), and
// that the mail patterns find what PCRE2 finds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "codecs/regex/RegexDfa.h"
#include "codecs/regex/RegexPattern.h"
#include "codecs/regex/RegexSearch.h"
#include "codecs/RegexTestRecords.h"

#ifdef VX_HAVE_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

namespace {

using Search = RegexTestSearch;
using CompiledRegex = RegexTestCompiled;

TEST(RegexDfa, BuiltOnlyWhereItCanRuleOutPositions) {
    const struct {
        const char* pattern;
        bool built;
        int onlyFirstByte;
    } cases[] = {
        {"abc", true, 'a'},
        {"\\$[0-9]+", true, '$'},
        {"viagra|cialis", true, -1},
        {"^https?://x\\.", true, 'h'},  // the anchor is left to the matcher
        {"a{2,3}b", true, -1},          // counted repeats taken as a*: b may come first
        {"x*", false, -1},              // matches the empty string everywhere
        {"(a|b)?", false, -1},
        {"(a)b\\1", false, -1},         // back-reference
    };
    for (const auto& c : cases) {
        CompiledRegex p(c.pattern, REGEX_SYNTAX_POSIX_EGREP);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        EXPECT_EQ(p.re.dfa != nullptr, c.built) << c.pattern;
        if (p.re.dfa) {
            EXPECT_EQ(p.re.dfa->onlyFirstByte, c.onlyFirstByte) << c.pattern;
        }
    }
    // Folding: both cases of a letter begin a match, so no single byte does.
    CompiledRegex folded("abc", REGEX_SYNTAX_POSIX_EGREP, REGEX_COMPILE_IGNORE_CASE);
    ASSERT_NE(folded.re.dfa, nullptr);
    EXPECT_EQ(folded.re.dfa->onlyFirstByte, -1);
    EXPECT_TRUE(folded.re.dfa->firstByte['A'] && folded.re.dfa->firstByte['a']);

    // A pattern whose automaton would pass the size limit gets none.
    CompiledRegex blowup("(a|b)*a(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)", REGEX_SYNTAX_POSIX_EGREP);
    ASSERT_EQ(blowup.rc, 0);
    EXPECT_EQ(blowup.re.dfa, nullptr);
    Search s;
    EXPECT_EQ(s.Run(&blowup.re, "bbbabbbbbbbbbbbb", 0, 16), 0);
}

// Random patterns, assertions, counted repeats and folding included, search
// random subjects forward and backward with and without the automaton; the
// results and every register must agree.
TEST(RegexDfa, SearchesGiveTheSameResultsAsWithoutIt) {
    std::mt19937 rng(11);
    const char* pieces[] = {".*\n", "a",  "b",   "c",  "ab",    "|",     "*",   "+",    "?",  "(",   ")",  ".",
                            "^",  "$",   "\\b", "\\B",  "\\<",   "\\>", "\\w",  "\\W", "[ab]", "[^a]", "{1,2}",
                            "{2}", " ",  "\\n"};
    const u32 syntaxes[] = {REGEX_SYNTAX_POSIX_EGREP, REGEX_SYNTAX_PERL, REGEX_SYNTAX_DOS, REGEX_SYNTAX_GREP};
    int withDfa = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string pattern;
        const int n = 1 + static_cast<int>(rng() % 9);
        for (int i = 0; i < n; ++i) pattern += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        const u32 syntax = syntaxes[rng() % 4];
        const u32 flags = rng() % 3 == 0 ? REGEX_COMPILE_IGNORE_CASE : 0;
        CompiledRegex p(pattern, syntax, flags);
        if (p.rc != 0 || p.re.dfa == nullptr) continue;
        withDfa++;
        RegexPattern plain = p.re;  // shares the program; searches only read it
        plain.dfa = nullptr;
        Search with, without;
        for (int k = 0; k < 8; ++k) {
            std::string subject;
            const int len = static_cast<int>(rng() % 24);
            for (int i = 0; i < len; ++i) subject += "abcAB \n_"[rng() % 8];
            const int size = static_cast<int>(subject.size());
            const int start = static_cast<int>(rng() % (size + 1));
            const int range = static_cast<int>(rng() % (size + 1)) - start;
            const int got = with.Run(&p.re, subject, start, range);
            const int want = without.Run(&plain, subject, start, range);
            const std::string where = "pattern " + pattern + " subject \"" + subject + "\" start " +
                                      std::to_string(start) + " range " + std::to_string(range);
            // Where the matcher gives up (-2), the automaton may know better.
            if (want == -2) continue;
            ASSERT_EQ(got, want) << where;
            if (got < 0) continue;
            ASSERT_EQ(with.regs.count, without.regs.count) << where;
            for (u32 r = 0; r < with.regs.count; ++r) {
                ASSERT_EQ(with.regs.start[r], without.regs.start[r]) << where << " register " << r;
                ASSERT_EQ(with.regs.end[r], without.regs.end[r]) << where << " register " << r;
            }
        }
    }
    EXPECT_GT(withDfa, 1500);  // the automaton was exercised, not only skipped
}

// The mail patterns of the antispam rules over mail-like text: the same
// matches, registers included, with and without the automaton, and, where
// PCRE2 is at hand, the same match starts as PCRE2 (whose first-alternative
// rule can end a match earlier than our longest one, never later) with our
// match one that PCRE2 accepts as a whole.
TEST(RegexDfa, MailPatternsAgreeWithPcre2) {
    const char* patterns[] = {
        "viagra|cialis|levitra",
        "click here",
        "\\$[0-9]+(\\.[0-9][0-9])?",
        "[a-z0-9._-]+@[a-z0-9.-]+\\.[a-z][a-z]+",
        "https?://[^ /\"]+/",
        "(free|cheap|discount) (pills|meds|watches)",
        "unsubscribe",
        "[A-Z][A-Z][A-Z][A-Z][A-Z]+ [A-Z][A-Z][A-Z]+",
    };
    std::mt19937 rng(5);
    const char* words[] = {"the", "Meeting", "bob.smith@example.com", "x@y.", "a.b@c.d.ef", "$19.99", "$5",
                           "$3.1", "https://www.example.org/offer", "http://a/", "http:/", "click", "here",
                           "cheap pills", "free  meds", "discount watches", "FREE OFFER", "ABCDE FG", "ABCDEF GHI",
                           "viagra", "cialisx", "levitr", "unsubscribe", "-", ".", "@", "\r\n", "\n"};
    std::string body;
    while (body.size() < 6000) {
        body += words[rng() % (sizeof words / sizeof words[0])];
        body += rng() % 4 ? " " : "";
    }
    const int size = static_cast<int>(body.size());
    for (const char* pattern : patterns) {
        CompiledRegex p(pattern, REGEX_SYNTAX_PERL);
        ASSERT_EQ(p.rc, 0) << pattern;
        ASSERT_NE(p.re.dfa, nullptr) << pattern;
        RegexPattern plain = p.re;
        plain.dfa = nullptr;
#ifdef VX_HAVE_PCRE2
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
        ASSERT_NE(code, nullptr) << pattern;
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
#endif
        Search with, without;
        int matches = 0;
        for (int start = 0; start <= size;) {
            const int got = with.Run(&p.re, body, start, size - start);
            ASSERT_EQ(got, without.Run(&plain, body, start, size - start)) << pattern << " from " << start;
            if (got >= 0) {
                for (u32 r = 0; r < with.regs.count; ++r) {
                    ASSERT_EQ(with.regs.start[r], without.regs.start[r]) << pattern << " at " << got;
                    ASSERT_EQ(with.regs.end[r], without.regs.end[r]) << pattern << " at " << got;
                }
            }
#ifdef VX_HAVE_PCRE2
            const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(body.data()), body.size(),
                                       static_cast<PCRE2_SIZE>(start), 0, md, nullptr);
            ASSERT_EQ(rc >= 0, got >= 0) << pattern << " from " << start;
            if (got >= 0) {
                const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
                ASSERT_EQ(static_cast<int>(ov[0]), got) << pattern << " from " << start;
                ASSERT_LE(static_cast<int>(ov[1]), with.regs.end[0]) << pattern << " at " << got;
                const int whole = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(body.data()),
                                              static_cast<PCRE2_SIZE>(with.regs.end[0]), static_cast<PCRE2_SIZE>(got),
                                              PCRE2_ANCHORED | PCRE2_ENDANCHORED, md, nullptr);
                ASSERT_GE(whole, 0) << pattern << " at " << got << ": " << body.substr(got, with.regs.end[0] - got);
            }
#endif
            if (got < 0) break;
            ++matches;
            start = with.regs.end[0] > got ? with.regs.end[0] : got + 1;
        }
        EXPECT_GT(matches, 0) << pattern;
#ifdef VX_HAVE_PCRE2
        pcre2_match_data_free(md);
        pcre2_code_free(code);
#endif
    }
}

}  // namespace
