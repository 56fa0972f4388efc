// Searching compiled patterns: positions, ranges, registers, longest match,
// folding, anchors, the failure-stack limit, and a cross-check of match
// positions against GNU grep -G and grep -E.

#include <gtest/gtest.h>
#include <regex.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codecs/regex/RegexPattern.h"
#include "codecs/regex/RegexRequiredLiteral.h"
#include "codecs/regex/RegexSearch.h"
#include "codecs/regex/RegexStartTable.h"
#include "core/containers/HeapCString.h"

namespace {

struct Searcher {
    RegexPattern re;
    RegexScratch scratch{};
    RegexRegisters regs{};
    int rc;
    Searcher(const std::string& pattern, u32 syntax, u32 flags = 0) {
        RegexInit(&re);
        rc = RegexCompile(&re, pattern.data(), static_cast<i64>(pattern.size()), syntax, flags);
    }
    ~Searcher() {
        RegexFree(&re);
        RegexScratchFree(&scratch);
        free(regs.start);
        free(regs.end);
    }
    Searcher(const Searcher&) = delete;
    Searcher& operator=(const Searcher&) = delete;
    int Find(const std::string& subject, int start = 0, int range = INT32_MIN) {
        if (range == INT32_MIN)
            range = static_cast<int>(subject.size()) - start;
        return RegexSearch(&re, &scratch, subject.data(), static_cast<int>(subject.size()), start, range, &regs);
    }
    std::string Group(const std::string& subject, u32 i) const {
        if (i >= regs.count || regs.start[i] < 0)
            return "<none>";
        return subject.substr(regs.start[i], regs.end[i] - regs.start[i]);
    }
};

constexpr u32 PERL = REGEX_SYNTAX_PERL;

TEST(RegexSearch, PositionsAndRanges) {
    Searcher abc("abc", PERL);
    ASSERT_EQ(abc.rc, 0);
    EXPECT_EQ(abc.Find("xxabc", 0, 5), 2);
    EXPECT_EQ(abc.Find("xxabc", 0, 1), -1);
    EXPECT_EQ(abc.Find("xxabc", 2, 0), 2);
    EXPECT_EQ(abc.Find("xxabc", -1, 5), -1);
    EXPECT_EQ(abc.Find("xxabc", 0, 100), 2);  // range clipped to the subject

    Searcher star("x*", PERL);
    EXPECT_EQ(star.Find("abc", 3, 0), 3);
    EXPECT_EQ(star.Find("abc", 4, 0), -1);

    Searcher a("a", PERL);
    EXPECT_EQ(a.Find("aXa", 2, -2), 2);
    EXPECT_EQ(a.Find("aXa", 1, -1), 0);
    EXPECT_EQ(a.Find("aXa", 1, -100), 0);

    RegexPattern empty;
    RegexInit(&empty);
    RegexScratch scratch{};
    EXPECT_EQ(RegexSearch(&empty, &scratch, "a", 1, 0, 1, nullptr), -4);
    EXPECT_EQ(RegexCompile(&empty, "(", -1, PERL, 0), 8);
    EXPECT_EQ(RegexSearch(&empty, &scratch, "a", 1, 0, 1, nullptr), -4);
    RegexScratchFree(&scratch);
}

TEST(RegexSearch, LongestMatchAndRegisters) {
    Searcher alt("a|ab", PERL);
    EXPECT_EQ(alt.Find("abc"), 0);
    EXPECT_EQ(alt.regs.end[0], 2);

    Searcher two("(a|ab)(c|bcd)", PERL);
    const std::string s = "abcd";
    EXPECT_EQ(two.Find(s), 0);
    EXPECT_EQ(two.Group(s, 0), "abcd");
    EXPECT_EQ(two.Group(s, 1), "a");
    EXPECT_EQ(two.Group(s, 2), "bcd");

    Searcher unused("(a)|b", PERL);
    EXPECT_EQ(unused.Find("b"), 0);
    EXPECT_EQ(unused.regs.start[1], -1);
    EXPECT_EQ(unused.regs.end[1], -1);

    // A fresh record gets 30 entries; entries past the groups are -1.
    Searcher g2("(x)(y)", PERL);
    EXPECT_EQ(g2.Find("zxy"), 1);
    ASSERT_EQ(g2.regs.count, 30u);
    EXPECT_EQ(g2.regs.start[1], 1);
    EXPECT_EQ(g2.regs.start[2], 2);
    for (u32 i = 3; i < 30; ++i)
        EXPECT_EQ(g2.regs.start[i], -1) << i;

    // Reused with a pattern of 40 groups: filled at its present size.
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty += "(q)";
    RegexPattern big;
    RegexInit(&big);
    ASSERT_EQ(RegexCompile(&big, forty.data(), static_cast<i64>(forty.size()), PERL, 0), 0);
    std::string subject(40, 'q');
    EXPECT_EQ(RegexSearch(&big, &g2.scratch, subject.data(), 40, 0, 40, &g2.regs), 0);
    EXPECT_EQ(g2.regs.count, 30u);
    EXPECT_EQ(g2.regs.start[29], 28);
    EXPECT_EQ(g2.regs.end[0], 40);
    RegexFree(&big);

    Searcher loop("(a*)*b", PERL);
    EXPECT_EQ(loop.Find("aab"), 0);
    EXPECT_EQ(loop.Group("aab", 0), "aab");

    Searcher back("\\(a*\\)b\\1", REGEX_SYNTAX_GREP);
    EXPECT_EQ(back.Find("xaabaa"), 1);
    EXPECT_EQ(back.Group("xaabaa", 0), "aabaa");
}

struct MatchCase {
    const char* name;
    u32 syntax;
    std::string pattern;
    u32 flags;
    std::string subject;
    int pos;      // expected search result
    int length;   // expected match length when pos >= 0
};

TEST(RegexSearch, SyntaxExamples) {
    const u32 GREP = REGEX_SYNTAX_GREP, GAWK = REGEX_SYNTAX_GNU_AWK, EGREP = REGEX_SYNTAX_EGREP,
              AWK = REGEX_SYNTAX_AWK;
    const MatchCase cases[] = {
        {"slash i folds", PERL, "/abc/i", 0, "xABCx", 1, 3},
        {"slash clears caller fold", PERL, "/abc/", 2, "ABC", -1, 0},
        {"slash without fold", PERL, "/abc/", 2, "abc", 0, 3},
        {"a+? is a*", PERL, "a+?", 0, "b", 0, 0},
        {"a*? is a*", PERL, "a*?", 0, "b", 0, 0},
        {"(?:x) matches :x", PERL, "(?:x)", 0, "a:x", 1, 2},
        {"\\1 is the digit", PERL, "\\1", 0, "x1", 1, 1},
        {"a{,3} literal", PERL, "a{,3}", 0, "za{,3}", 1, 5},
        {"a{2}", PERL, "a{2}", 0, "xaaa", 1, 2},
        {"a{2} needs two", PERL, "a{2}", 0, "xa", -1, 0},
        {"a{1,3} longest", PERL, "a{1,3}", 0, "aaaaa", 0, 3},
        {"a{1,} at most 32767", PERL, "a{1,}", 0, std::string(40000, 'a'), 0, 32767},
        {"hex escape", PERL, "\\x41", 0, "zA", 1, 1},
        {"hex star", PERL, "ba\\x2a", 0, "baaa", 0, 4},
        {"control x", PERL, "\\cx", 0, "a\x18", 1, 1},
        {"capital control X", PERL, "\\cX", 0, "acX", 1, 2},
        {"fold range", PERL, "[A-C]", 2, "xb", 1, 1},
        {"fold negated digits", PERL, "[\\D]", 2, "1a", 1, 1},
        {"\\D matches line feed", PERL, "\\D", 0, "1\n", 1, 1},
        {"[^\\d] skips line feed", PERL, "[^\\d]", 0, "1\n", -1, 0},
        {"\\s not vertical tab", PERL, "\\s", 0, "\v", -1, 0},
        {"\\S vertical tab", PERL, "\\S", 0, "\v", 0, 1},
        {"grep a\\+", GREP, "a\\+", 0, "baaa", 1, 3},
        {"grep a+ literal", GREP, "a+", 0, "aa+", 1, 2},
        {"gnu-awk braces literal", GAWK, "a{2}", 0, "aa a{2}", 3, 4},
        {"caret after line feed", PERL, "^abc", 0, "x\nabc", 2, 3},
        {"flag 8 anchors at start", PERL, "^abc", 8, "x\nabc", -1, 0},
        {"slash s anchors", PERL, "/^abc/s", 0, "x\nabc", -1, 0},
        {"anchored prefix folded", PERL, "/^ab/si", 0, "ABx", 0, 2},
        {"anchored prefix rejects", PERL, "/^ab/si", 0, "xab", -1, 0},
        {"anchored prefix unfolded", PERL, "/^ab/s", 0, "ABx", -1, 0},
        {"dollar before line feed", PERL, "c$", 0, "abc\nd", 2, 1},
        {"egrep literal run", EGREP, "ab", 0, "xab)", 1, 2},
        {"awk paren literal", AWK, "ab)", 0, "xab)", 1, 3},
        {"word boundary", PERL, "\\bfoo\\b", 0, "afoo foo", 5, 3},
        {"word start and end", PERL, "\\<fo*\\>", 0, "xfoo fooo", 5, 4},
        {"word chars", PERL, "\\w+", 0, "  ab_9!", 2, 4},
        {"dot star line feed", REGEX_SYNTAX_DOS, ".*\n", 0, "ab\ncd", 0, 3},
        {"alternatives repeated", PERL, "(a|ab)*c", 0, "abac", 0, 4},
        {"interval of a group", PERL, "(ab){2,3}", 0, "abababab", 0, 6},
        {"back reference folded", GREP, "\\(a\\)\\1", 2, "aA", 0, 2},
        {"no posix backtracking takes the first", PERL | RE_NO_POSIX_BACKTRACKING, "a|ab", 0, "ab", 0, 1},
        // A star after an anchor repeats the expression before the anchor;
        // passes that match nothing must leave the loop instead of spinning.
        {"empty loop pass at the end", PERL, "a*^*", 0, "b", 0, 0},
        {"empty loop pass then literal", PERL, "a*^*b", 0, "aab", 2, 1},
        {"start table skip", PERL, "q", 0, std::string(1000, 'x') + "q", 1000, 1},
        // Counters of intervals change during an attempt; each start
        // position must begin with the counts of the compiled program.
        {"interval counter per start", PERL, "a{3}b", 0, "aaxaaab", 3, 4},
        {"group interval per start", PERL, "(ab){2}c", 0, "ababxababc", 5, 5},
        {"range interval per start", PERL, "x{2,3}y", 0, "xxxxzxxy", 5, 3},
        // An empty repeat ends the program with a jump to its very end;
        // backtracking to it must not read past the program.
        {"zero repeat of nothing, empty subject", PERL, "a|{0}", 0, "", 0, 0},
        {"zero repeat of nothing, longest", PERL, "a|{0}", 0, "a", 0, 1},
        {"grep interval per start", GREP, "\\(a\\|b\\)\\{3\\}c", 0, "abaabxbabc", 6, 4},
    };
    for (const MatchCase& c : cases) {
        Searcher s(c.pattern, c.syntax, c.flags);
        ASSERT_EQ(s.rc, 0) << c.name;
        int pos = s.Find(c.subject);
        EXPECT_EQ(pos, c.pos) << c.name;
        if (pos >= 0 && c.pos >= 0) {
            EXPECT_EQ(s.regs.end[0] - s.regs.start[0], c.length) << c.name;
        }
    }
}

TEST(RegexSearch, FailureStackLimitThenReuse) {
    Searcher s("(a|b)*c", PERL);
    ASSERT_EQ(s.rc, 0);
    // The "c" is there, so the matcher runs, and its failure stack fills
    // over the a's before it gets there.
    EXPECT_EQ(s.Find(std::string(200000, 'a') + "c"), -2);
    // Without the literal no position can match: a certain answer at once.
    EXPECT_EQ(s.Find(std::string(200000, 'a')), -1);
    Searcher a("a", PERL);
    EXPECT_EQ(RegexSearch(&a.re, &s.scratch, "a", 1, 0, 1, &s.regs), 0);
    EXPECT_GE(s.scratch.failureStack.capacity, 2048u);
}

TEST(RegexSearch, ScratchIsReusedWithoutAllocating) {
    Searcher s("(a|b)+c", PERL);
    ASSERT_EQ(s.Find("xxababc"), 2);
    const u8* program = s.scratch.programCopy.data;
    const u8* undo = s.scratch.programUndo.data;
    const u8* block = s.scratch.registerBlock.data;
    const u8* stack = s.scratch.failureStack.data;
    i32* starts = s.regs.start;
    ASSERT_EQ(s.Find("abbbc"), 0);
    EXPECT_EQ(s.scratch.programCopy.data, program);
    EXPECT_EQ(s.scratch.programUndo.data, undo);
    EXPECT_EQ(s.scratch.registerBlock.data, block);
    EXPECT_EQ(s.scratch.failureStack.data, stack);
    EXPECT_EQ(s.regs.start, starts);
    EXPECT_EQ(s.Group("abbbc", 1), "b");
}

TEST(RegexSearch, OnePatternManyThreads) {
    Searcher s("([a-z]+)@([a-z]+)\\.com", PERL);
    ASSERT_EQ(s.rc, 0);
    const std::string subject = "mail to bob@example.com now";
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            RegexScratch scratch{};
            RegexRegisters regs{};
            for (int i = 0; i < 500; ++i) {
                int pos = RegexSearch(&s.re, &scratch, subject.data(), static_cast<int>(subject.size()), 0,
                                      static_cast<int>(subject.size()), &regs);
                if (pos != 8 || regs.end[0] != 23 || regs.start[2] != 12 || regs.end[2] != 19)
                    failures[t]++;
            }
            RegexScratchFree(&scratch);
            free(regs.start);
            free(regs.end);
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(RegexSearch, UnknownOperationTriesTheNextPosition) {
    // A program damaged in memory: the matcher says so on standard output,
    // gives up on that position and the search goes on.
    RegexPattern re;
    RegexInit(&re);
    re.program = static_cast<u8*>(malloc(1));
    ASSERT_NE(re.program, nullptr);
    re.program[0] = RegexOpLast + 1;
    re.allocated = re.used = 1;
    RegexScratch scratch{};
    testing::internal::CaptureStdout();
    int rc = RegexSearch(&re, &scratch, "ab", 2, 0, 2, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "abort is called\nabort is called\nabort is called\n");
    RegexScratchFree(&scratch);
    RegexFree(&re);
}

// The literal every match must contain: found where each path passes it,
// never taken from an optional part or from one alternative only.
TEST(RegexRequiredLiteral, TakenOnlyFromWhatEveryMatchPasses) {
    const struct {
        const char* pattern;
        const char* literal;  // "" for none
    } cases[] = {
        {"abc", "abc"},
        {"x*hello", "hello"},
        {"(ab)?cd", "cd"},
        {"foo(bar|baz)", "foo"},
        {"(bar|baz)", ""},
        {"ba(r|z)", "ba"},
        {"a|b", ""},
        {"(www\\.)?example\\.com/", "example.com/"},
        {"a{2,3}bc", "bc"},
        {"(ab)+z", "ab"},
        {"ab*", "a"},
        {"[0-9]+", ""},
        {"(a|b)*", ""},
        {"x?", ""},
        {"^https?://[^/]*\\.evil\\.", ".evil."},
    };
    for (const auto& c : cases) {
        Searcher s(c.pattern, REGEX_SYNTAX_POSIX_EGREP);
        ASSERT_EQ(s.rc, 0) << c.pattern;
        const std::string got(reinterpret_cast<const char*>(s.re.program) + s.re.requiredOffset, s.re.requiredLength);
        EXPECT_EQ(got, c.literal) << c.pattern;
    }
}

// Skipping the matcher when the literal is missing changes no result: random
// patterns over a small alphabet search random subjects with and without
// the literal check and must agree, position and length alike.
TEST(RegexRequiredLiteral, SearchesGiveTheSameResultsAsWithoutTheCheck) {
    std::mt19937 rng(7);
    const char pieces[][6] = {"a", "b", "c", "ab", "bc", "|", "*", "+", "?", "(", ")", ".", "{1,2}", "[ab]", "^", "$"};
    int withLiteral = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string pattern;
        const int n = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) pattern += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        const u32 flags = rng() % 2 ? REGEX_COMPILE_IGNORE_CASE : 0;
        Searcher s(pattern, REGEX_SYNTAX_POSIX_EGREP, flags);
        if (s.rc != 0) continue;
        if (s.re.requiredLength != 0) withLiteral++;
        RegexPattern plain = s.re;  // shares the program; searches only read it
        plain.requiredLength = 0;
        RegexScratch scratch{};
        RegexRegisters regs{};
        for (int k = 0; k < 8; ++k) {
            std::string subject;
            const int len = static_cast<int>(rng() % 12);
            for (int i = 0; i < len; ++i) subject += "abcAB\n"[rng() % 6];
            // Forward and backward searches from any start.
            const int size = static_cast<int>(subject.size());
            const int start = static_cast<int>(rng() % (size + 1));
            const int range = static_cast<int>(rng() % (size + 1)) - start;
            const int got = s.Find(subject, start, range);
            const int want = RegexSearch(&plain, &scratch, subject.data(), size, start, range, &regs);
            // Where the matcher would hit a limit (-2), a subject without the
            // literal is a certain "no match" instead.
            if (want == -2 && got == -1) {
                const int lowest = range < 0 ? start + range : start;
                ASSERT_FALSE(RegexSubjectHasRequiredLiteral(
                    &s.re, reinterpret_cast<const u8*>(subject.data()) + lowest, size - lowest))
                    << "pattern " << pattern << " subject " << subject;
                continue;
            }
            ASSERT_EQ(got, want) << "pattern " << pattern << " subject " << subject << " start " << start
                                 << " range " << range;
            if (got >= 0) {
                ASSERT_EQ(s.regs.end[0], regs.end[0]) << "pattern " << pattern << " subject " << subject;
            }
        }
        RegexScratchFree(&scratch);
        free(regs.start);
        free(regs.end);
    }
    EXPECT_GT(withLiteral, 300);  // the check was exercised, not only skipped
}

TEST(RegexSearch, NoStartTableTriesEveryPosition) {
    Searcher s("q", PERL, REGEX_COMPILE_NO_START_TABLE);
    EXPECT_EQ(s.Find("xxq"), 2);
}

// Runs grep once over the subjects, one a line, and returns for each
// "offset:match" of its first non-empty match, or "" when there is none; all
// "error" when grep cannot be run.
std::vector<std::string> GrepFirst(const char* mode, const std::string& pattern,
                                   const std::vector<std::string>& subjects) {
    std::vector<std::string> firsts(subjects.size());
    char path[] = "/tmp/rxgrepXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return std::vector<std::string>(subjects.size(), "error");
    FILE* f = fdopen(fd, "w");
    std::vector<size_t> lineStart;
    size_t offset = 0;
    for (const std::string& subject : subjects) {
        lineStart.push_back(offset);
        std::fprintf(f, "%s\n", subject.c_str());
        offset += subject.size() + 1;
    }
    std::fclose(f);
    std::string quoted;
    for (char c : pattern) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    // Each output line is "line:byte offset in the file:match".
    std::string cmd = std::string("LC_ALL=C grep ") + mode + " -nob -e '" + quoted + "' " + path;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) {
        std::string out = buf;
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        size_t colon1 = out.find(':');
        size_t colon2 = colon1 == std::string::npos ? colon1 : out.find(':', colon1 + 1);
        if (colon2 == std::string::npos)
            continue;
        size_t line = std::stoul(out.substr(0, colon1));
        if (line < 1 || line > subjects.size() || !firsts[line - 1].empty())
            continue;
        size_t at = std::stoul(out.substr(colon1 + 1, colon2 - colon1 - 1)) - lineStart[line - 1];
        firsts[line - 1] = std::to_string(at) + ":" + out.substr(colon2 + 1);
    }
    if (p)
        pclose(p);
    std::remove(path);
    return firsts;
}

TEST(RegexSearch, MatchesLikeGnuGrep) {
    // Patterns that cannot match the empty string, so grep -o reports the
    // leftmost-longest match as the engine should.
    struct Case {
        const char* mode;
        u32 syntax;
        const char* pattern;
    };
    const Case patterns[] = {
        {"-G", REGEX_SYNTAX_GREP, "ab*c"},         {"-G", REGEX_SYNTAX_GREP, "a\\+b"},
        {"-G", REGEX_SYNTAX_GREP, "\\(ab\\)\\{2\\}"}, {"-G", REGEX_SYNTAX_GREP, "[[:digit:]]\\{2,3\\}"},
        {"-G", REGEX_SYNTAX_GREP, "x[^a-c]*y"},    {"-G", REGEX_SYNTAX_GREP, "^a.c"},
        {"-G", REGEX_SYNTAX_GREP, "b.*\\$"},       {"-G", REGEX_SYNTAX_GREP, "a\\|ab\\|abc"},
        {"-G", REGEX_SYNTAX_GREP, "c$"},           {"-G", REGEX_SYNTAX_GREP, "\\(a\\|b\\)*c"},
        {"-G", REGEX_SYNTAX_GREP, "\\(a*\\)b\\1"},   {"-G", REGEX_SYNTAX_GREP, "\\bab"},
        {"-G", REGEX_SYNTAX_GREP, "[]a]\\+"},       {"-G", REGEX_SYNTAX_GREP, "a\\?b\\?c"},
        {"-E", REGEX_SYNTAX_EGREP, "(a|ab)(c|bcd)"}, {"-E", REGEX_SYNTAX_EGREP, "a+b+"},
        {"-E", REGEX_SYNTAX_EGREP, "(ab|a)+c?"},   {"-E", REGEX_SYNTAX_EGREP, "[a-c]+d"},
        {"-E", REGEX_SYNTAX_EGREP, "x(y|z)*x"},    {"-E", REGEX_SYNTAX_EGREP, "^(a|b)+"},
        {"-E", REGEX_SYNTAX_EGREP, "[[:upper:]][[:lower:]]+"}, {"-E", REGEX_SYNTAX_EGREP, "(a*b)+$"},
        {"-E", REGEX_SYNTAX_POSIX_EGREP, "a{2,3}"}, {"-E", REGEX_SYNTAX_POSIX_EGREP, "(ab){1,2}c"},
        {"-E", REGEX_SYNTAX_POSIX_EGREP, "[0-9]{3}-[0-9]+"}, {"-E", REGEX_SYNTAX_EGREP, "\\<[a-z]+\\>"},
    };
    const std::vector<std::string> subjects = {
        "abc", "abbbc xac", "aab abab ababab", "12 1234 x", "xdefy xay", "abcabc", "ab$ b$$",
        "aabbcc", "Hello World", "xyzzyx", "aaaabbbb", "123-4567 1-2", "abcd abcbcd", "bbbaab",
        "a]]a", "zzz", "bac ac c",
    };
    for (const Case& c : patterns) {
        // One grep run per pattern answers for every subject.
        std::vector<std::string> wants = GrepFirst(c.mode, c.pattern, subjects);
        for (size_t i = 0; i < subjects.size(); i++) {
            const char* subject = subjects[i].c_str();
            Searcher s(c.pattern, c.syntax);
            ASSERT_EQ(s.rc, 0) << c.pattern;
            const std::string& want = wants[i];
            ASSERT_NE(want, "error");
            int pos = s.Find(subject);
            std::string got;
            if (pos >= 0 && s.regs.end[0] > s.regs.start[0])
                got = std::to_string(pos) + ":" + std::string(subject).substr(pos, s.regs.end[0] - pos);
            EXPECT_EQ(got, want) << "grep " << c.mode << " '" << c.pattern << "' on \"" << subject << "\"";
        }
    }
}

// Runs gawk --posix over the subjects, one a line, and returns for each
// "offset:length" of match(), or "" when there is none. The pattern travels
// through the environment so that awk's string escapes leave it alone.
std::vector<std::string> GawkMatches(const std::string& pattern, const std::vector<std::string>& subjects) {
    std::vector<std::string> lines;
    char path[] = "/tmp/rxgawkXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return lines;
    FILE* f = fdopen(fd, "w");
    for (const std::string& subject : subjects)
        std::fprintf(f, "%s\n", subject.c_str());
    std::fclose(f);
    setenv("VX_RX", pattern.c_str(), 1);
    std::string cmd = std::string("LC_ALL=C gawk --posix '{ if (match($0, ENVIRON[\"VX_RX\"])) "
                                  "print RSTART - 1 \":\" RLENGTH; else print \"\" }' ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    if (p) {
        while (std::fgets(buf, sizeof buf, p)) {
            std::string line = buf;
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            lines.push_back(line);
        }
        if (pclose(p) != 0)
            lines.clear();
    }
    std::remove(path);
    return lines;
}

TEST(RegexSearch, MatchesLikeGawkPosix) {
    if (std::system("gawk --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "gawk is not installed (tools/install-deps.sh installs it)";
    // Extended expressions both sides read alike; unlike grep -o, match()
    // also reports empty matches, so patterns that match nothing are in.
    const char* patterns[] = {
        "(a|ab)(c|bcd)", "a+b+",        "x(y|z)*x",         "[a-c]+d",       "a{2,3}",
        "(ab){1,2}c",    "^(a|b)+",     "[[:upper:]][[:lower:]]+", "(a*b)+$", "a*",
        "b?c",           "[^ab ]+",     "a|ab|abc",         "(a|b)*c",       "\\$",
        "c$",            "[[:digit:]]{2}-?[0-9]*", "(x|xy)(z|yz)?", "z*$", "[]a]+",
        "a.c",           "(a+|b+)*c",   "((a)|b)+",         "ab{0,1}c",      "[[:space:]][a-z]",
    };
    const char* subjects[] = {
        "abc", "abbbc xac", "aab abab ababab", "12 1234 x", "xdefy xay", "abcabc", "ab$ b$$",
        "aabbcc", "Hello World", "xyzzyx", "aaaabbbb", "123-4567 1-2", "abcd abcbcd", "bbbaab",
        "a]]a", "zzz", "bac ac c", "xyz xyyz", "",
    };
    const std::vector<std::string> lines(std::begin(subjects), std::end(subjects));
    for (const char* pattern : patterns) {
        Searcher s(pattern, REGEX_SYNTAX_POSIX_AWK);
        ASSERT_EQ(s.rc, 0) << pattern;
        std::vector<std::string> want = GawkMatches(pattern, lines);
        ASSERT_EQ(want.size(), lines.size()) << "gawk failed on " << pattern;
        for (size_t i = 0; i < lines.size(); ++i) {
            int pos = s.Find(lines[i]);
            std::string got;
            if (pos >= 0)
                got = std::to_string(pos) + ":" + std::to_string(s.regs.end[0] - s.regs.start[0]);
            EXPECT_EQ(got, want[i]) << "gawk --posix '" << pattern << "' on \"" << lines[i] << "\"";
        }
    }
}

TEST(RegexSearch, StepBudgetEndsPathologicalPatterns) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        const char* pattern;
        std::string subject;
        const char* reuse;  // a subject the pattern matches at 0 afterwards
    };
    std::string body;
    while (body.size() < 50000)
        body += "Dear friend, this offer is only for you: click here now aaaaaaaaaaaaaaaaaaaaaaaaaabx\r\n";
    // Each subject holds a place where the pattern matches but for its
    // final word-boundary test, which the byte automaton takes as true: the
    // matcher runs there and gets stuck before it fails.
    const Case cases[] = {
        {"nested stars, 30 a", "(a*)*b\\b", std::string(30, 'a') + "bx", "aab"},
        {"nested stars in a mail body", "(a*)*b\\b", body, "b"},
        {"nested groups", "((a|aa)*)*c\\b", std::string(40, 'a') + "cx", "aac"},
        {"dot star pairs", "@(.*)(.*)(.*)(.*)(.*)#\\b", "@" + std::string(100, 'z') + "#\n", "@x#"},
    };
    for (const Case& c : cases) {
        Searcher s(c.pattern, PERL);
        ASSERT_EQ(s.rc, 0) << c.name;
        Clock::time_point t0 = Clock::now();
        int rc = s.Find(c.subject);
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        // Without the budget these run for hours; the bound leaves room for a
        // loaded machine under the sanitizers.
        EXPECT_LT(seconds, 60.0) << c.name;
        EXPECT_EQ(rc, -2) << c.name;
        // The scratch stays usable after the limit.
        EXPECT_EQ(s.Find(c.reuse), 0) << c.name;
    }

    // Where the automaton shows that no position can match, or that only
    // one can, the same patterns get the exact answer at once.
    std::string noHash = "@" + body;
    const struct {
        const char* pattern;
        std::string subject;
        int pos;
    } exact[] = {
        {"(a*)*b", std::string(30, 'a') + "cb", 31},
        {"((a|aa)*)*c", std::string(40, 'a') + "xc", 41},
        {"@(.*)(.*)(.*)(.*)(.*)#", noHash, -1},
    };
    for (const auto& c : exact) {
        Searcher s(c.pattern, PERL);
        Clock::time_point t0 = Clock::now();
        EXPECT_EQ(s.Find(c.subject), c.pos) << c.pattern;
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.0) << c.pattern;
    }

    // A budget set on the scratch holds for every search with it, and a
    // larger one lets the same search finish.
    Searcher s("(a|b)*c", PERL);
    const std::string subject = std::string(200, 'a') + "c";
    s.scratch.stepBudget = 50;
    EXPECT_EQ(s.Find(subject), -2);
    EXPECT_EQ(s.Find(subject), -2);
    s.scratch.stepBudget = 100000;
    EXPECT_EQ(s.Find(subject), 0);
    EXPECT_EQ(s.regs.end[0], 201);
    EXPECT_EQ(RegexDefaultStepBudget(0), REGEX_STEP_BUDGET_FLOOR);
    EXPECT_EQ(RegexDefaultStepBudget(100000), u64(100000) * REGEX_STEP_BUDGET_PER_BYTE);
}

TEST(RegexSearch, GetGroupCopiesOut) {
    Searcher s("([a-z]+)@(x)?([a-z]+)", PERL);
    const std::string subject = "to: bob@host!";
    ASSERT_EQ(s.Find(subject), 4);

    char* text = nullptr;
    EXPECT_TRUE(RegexGetGroup(&s.regs, subject.data(), 0, &text));
    EXPECT_STREQ(text, "bob@host");
    // The old heap string is freed and replaced (ASan reports a leak otherwise).
    EXPECT_TRUE(RegexGetGroup(&s.regs, subject.data(), 3, &text));
    EXPECT_STREQ(text, "host");
    EXPECT_TRUE(RegexGetGroup(&s.regs, subject.data(), 1, &text));
    EXPECT_STREQ(text, "bob");

    struct Miss {
        const char* name;
        u32 index;
    };
    const Miss misses[] = {{"group without a match", 2}, {"register past the groups", 4}, {"index at the count", 30},
                           {"index far beyond", 1000}};
    for (const Miss& m : misses) {
        EXPECT_FALSE(RegexGetGroup(&s.regs, subject.data(), m.index, &text)) << m.name;
        EXPECT_TRUE(IsSharedEmptyString(text)) << m.name;
        // From the shared empty string too: nothing is freed.
        EXPECT_FALSE(RegexGetGroup(&s.regs, subject.data(), m.index, &text)) << m.name;
        EXPECT_TRUE(IsSharedEmptyString(text)) << m.name;
    }

    // A record without arrays, and an empty group that did match.
    RegexRegisters none{};
    EXPECT_FALSE(RegexGetGroup(&none, subject.data(), 0, &text));
    EXPECT_TRUE(IsSharedEmptyString(text));
    Searcher e("a(x*)b", PERL);
    ASSERT_EQ(e.Find("zab"), 1);
    EXPECT_TRUE(RegexGetGroup(&e.regs, "zab", 1, &text));
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(IsSharedEmptyString(text));
    FreeHeapString(&text);
}

TEST(RegexSearch, CostIsTheStartShare) {
    Searcher none("q", PERL, REGEX_COMPILE_NO_START_TABLE);
    EXPECT_EQ(RegexCost(&none.re), 100);
    Searcher rare("q", PERL);
    Searcher common("[a-z]", PERL);
    Searcher any(".*x", PERL);
    for (const Searcher* s : {&rare, &common, &any})
        EXPECT_EQ(RegexCost(&s->re), RegexStartShare(&s->re));
    EXPECT_LT(RegexCost(&rare.re), RegexCost(&common.re));
    EXPECT_LE(RegexCost(&common.re), 100);
}

// Leftmost-longest match of glibc's POSIX extended regex: "start-end", or ""
// for no match.
std::string GlibcMatch(const char* pattern, const std::string& subject) {
    regex_t rx;
    if (regcomp(&rx, pattern, REG_EXTENDED) != 0)
        return "error";
    regmatch_t m[1];
    std::string out;
    if (regexec(&rx, subject.c_str(), 1, m, 0) == 0)
        out = std::to_string(m[0].rm_so) + "-" + std::to_string(m[0].rm_eo);
    regfree(&rx);
    return out;
}

TEST(RegexSearch, CountedGroupRepeatsCountAgainAfterBacktracking) {
    // A counted repeat of a group retried from an earlier failure point must
    // count its passes from the value it had there.
    struct Case {
        const char* pattern;
        std::string subject;
        const char* want;
    };
    const Case cases[] = {
        {"(a+){3}", "aa", ""},
        {"(a*a){2}", "aa", "0-2"},
        {"(.*a){12}", std::string(20, 'a') + "b", "0-20"},
        {"(a+){3}", "aaa", "0-3"},
        {"(ab|a){2}c", "aabc", "0-4"},
        {"(a|ab){2}c", "abac", "0-4"},
        {"(a{1,2}){2}b", "aaab", "0-4"},
        {"x(a|aa){3}y", "xaaaay", "0-6"},
        {"((a)|b){2,3}c", "abac", "0-4"},
        {"(a*b){2}", "aabab", "0-5"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(GlibcMatch(c.pattern, c.subject), c.want) << "glibc: " << c.pattern << " on " << c.subject;
        for (u32 syntax : {PERL, REGEX_SYNTAX_POSIX_EGREP}) {
            Searcher s(c.pattern, syntax);
            ASSERT_EQ(s.rc, 0) << c.pattern;
            int pos = s.Find(c.subject);
            std::string got = pos >= 0 ? std::to_string(pos) + "-" + std::to_string(s.regs.end[0]) : "";
            EXPECT_EQ(got, c.want) << c.pattern << " on \"" << c.subject << "\" syntax " << syntax;
        }
    }
}

TEST(RegexSearch, StepBudgetHasACeilingForLargeSubjects) {
    EXPECT_EQ(RegexDefaultStepBudget(10 << 20), REGEX_STEP_BUDGET_CEILING);
    EXPECT_EQ(RegexDefaultStepBudget(INT32_MAX), REGEX_STEP_BUDGET_CEILING);
    // A pattern that costs time quadratic in the subject (each start runs
    // to the end and fails there, with a failure stack that stays small)
    // gives up at the ceiling over a 10 MiB body.
    std::string body = std::string(10 << 20, 'a') + "yx";
    Searcher s("a*x", PERL);
    ASSERT_EQ(s.rc, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Find(body), -2);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, 60.0);
    EXPECT_EQ(s.scratch.stepsLeft, 0u);
}

}  // namespace
