// Greedy loops over one byte class, literal byte or any byte, which the
// matcher runs in one step: every search gives what running them pass by
// pass gives, the match, every register, the steps left of the budget, and
// the budget's and the failure stack's "limit" answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "codecs/regex/RegexPattern.h"
#include "codecs/regex/RegexSearch.h"
#include "codecs/RegexTestRecords.h"

namespace {

using Search = RegexTestSearch;
using CompiledRegex = RegexTestCompiled;

// Random patterns rich in single-byte loops, followed by what makes them
// give bytes back, inside groups, under counted repeats and
// back-references, with and without the automaton, folding and small step
// budgets; forward and backward searches over random subjects.
TEST(RegexLoop, OneStepLoopsGiveWhatPassByPassGives) {
    std::mt19937 rng(29);
    const char* pieces[] = {"[0-9]*", "[0-9]+", "a*", "a+", ".*", ".+", "\\w*", "\\W+", "[^ ]*", "[^a]+", "[a1]*",
                            "(",      ")",      "(",  ")",  "{1,3}", "{2}", "?",     "|",     "a",     "b",     "1",
                            ".",      " ",      "\\1", "^", "$",    "\\b", "[0-9]", "\\.",  "*",     "+"};
    const u32 syntaxes[] = {REGEX_SYNTAX_POSIX_EGREP, REGEX_SYNTAX_PERL, REGEX_SYNTAX_DOS, REGEX_SYNTAX_GREP};
    int compiled = 0;
    int limited = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string pattern;
        const int n = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) pattern += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        const u32 syntax = syntaxes[rng() % 4];
        const u32 flags = rng() % 4 == 0 ? REGEX_COMPILE_IGNORE_CASE : 0;
        CompiledRegex p(pattern, syntax, flags);
        if (p.rc != 0) continue;
        compiled++;
        RegexPattern fast = p.re;  // shares the program; searches only read it
        if (rng() % 2) fast.dfa = nullptr;
        RegexPattern slow = fast;
        slow.passByPass = true;
        Search one, other;
        for (int k = 0; k < 8; ++k) {
            std::string subject;
            const int len = static_cast<int>(rng() % 32);
            for (int i = 0; i < len; ++i) subject += "ab1 \n9A_."[rng() % 9];
            const int size = static_cast<int>(subject.size());
            const int start = static_cast<int>(rng() % (size + 1));
            const int range = static_cast<int>(rng() % (size + 1)) - start;
            const u64 budget = rng() % 3 == 0 ? 1 + rng() % 120 : 0;
            one.scratch.stepBudget = other.scratch.stepBudget = budget;
            const int got = one.Run(&fast, subject, start, range);
            const int want = other.Run(&slow, subject, start, range);
            const std::string where = "pattern " + pattern + " subject \"" + subject + "\" start " +
                                      std::to_string(start) + " range " + std::to_string(range) + " budget " +
                                      std::to_string(budget);
            ASSERT_EQ(got, want) << where;
            ASSERT_EQ(one.scratch.stepsLeft, other.scratch.stepsLeft) << where;
            limited += got == -2;
            if (got < 0) continue;
            ASSERT_EQ(one.regs.count, other.regs.count) << where;
            for (u32 r = 0; r < one.regs.count; ++r) {
                ASSERT_EQ(one.regs.start[r], other.regs.start[r]) << where << " register " << r;
                ASSERT_EQ(one.regs.end[r], other.regs.end[r]) << where << " register " << r;
            }
        }
    }
    EXPECT_GT(compiled, 2500);
    EXPECT_GT(limited, 100);  // the budget ran out inside loops too
}

// A loop that keeps a failure point per byte fills the failure stack on a
// long run before the match at its end: at the same run length either way.
TEST(RegexLoop, FailureStackFillsAtTheSameLength) {
    for (const char* pattern : {"[ab]*[ab]c", "x?(a*)a*c", ".+.c"}) {
        CompiledRegex p(pattern, REGEX_SYNTAX_PERL);
        ASSERT_EQ(p.rc, 0) << pattern;
        RegexPattern fast = p.re;
        fast.dfa = nullptr;  // the automaton would rule the subjects out at once
        RegexPattern slow = fast;
        slow.passByPass = true;
        bool full = false;
        bool notFull = false;
        // 131,072 failure points without registers fill the stack.
        for (int len : {43680, 131069, 131070, 131071, 131072, 131073}) {
            const std::string subject = std::string(static_cast<size_t>(len), 'a') + "c";
            Search one, other;
            const int got = one.Run(&fast, subject, 0, 0);
            ASSERT_EQ(got, other.Run(&slow, subject, 0, 0)) << pattern << " length " << len;
            full |= got == -2;
            notFull |= got == 0;
        }
        EXPECT_TRUE(full && notFull) << pattern;
    }
}

}  // namespace
