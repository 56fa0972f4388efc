/*
 * Checks a wildcard text search that ignores ASCII case in three ways: tables of worked results,
 * tests of the element limit and of costly patterns, and an oracle built on Python's regular
 * expressions. The tables go through CheckCases, which compares the match flag and, for a match,
 * the start and length in bytes. The random test writes pattern and text pairs as hex into a
 * temporary directory, runs the oracle script over them and holds its answers against the
 * matcher's. Pairs and answers are tied together by order alone, so both sides must keep the
 * sequence of the cases vector.
 */
#include "core/text/FindPatternNoCase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/CommandOutput.h"

namespace {

// One table row. The start and length count bytes of text, and in rows that expect no match they
// are placeholders that CheckCases does not compare.
struct FindPatternNoCaseCase {
    const char* pattern;
    const char* text;
    bool match;
    size_t start;
    size_t length;
};

void CheckCases(const std::vector<FindPatternNoCaseCase>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
        const FindPatternNoCaseCase& c = cases[i];
        // 999 lies beyond the end of each table text, so an output that a reported match failed to
        // set shows up as a wrong value.
        size_t start = 999, length = 999;
        bool got = FindPatternNoCase(c.pattern, c.text, &start, &length);
        EXPECT_EQ(got, c.match) << "case " << i << ": '" << c.pattern << "' in '" << c.text << "'";
        // Offsets are compared only when both sides report a match. A wrong flag has already been
        // reported above, and the outputs have no agreed value after a miss.
        if (got && c.match) {
            EXPECT_EQ(start, c.start) << "case " << i << ": '" << c.pattern << "' in '" << c.text << "'";
            EXPECT_EQ(length, c.length) << "case " << i << ": '" << c.pattern << "' in '" << c.text << "'";
        }
    }
}

// Without a leading "~" the match may begin at any offset. "a*c" in "xaYYcZ" starts at the "a" at
// offset 1 and ends with the "c" at offset 4, hence length 4. For "a*bc" in "abxbc" the "*" first
// tries the "b" at offset 1, finds "x" where "c" is needed, and moves on to the "b" at offset 3.
TEST(FindPatternNoCase, FloatingLiteralsWildcardsAndEscapes) {
    CheckCases({
        {"lottery", "You WON the LOTTERY today", true, 12, 7},
        {"LOTTERY", "lottery", true, 0, 7},
        {"lottery", "lotter", false, 0, 0},
        {"a?c", "xxAbC", true, 2, 3},
        {"a?c", "ac", false, 0, 0},
        {"?", "", false, 0, 0},
        {"?", "x", true, 0, 1},
        {"a*c", "xaYYcZ", true, 1, 4},
        {"a*", "xaYY", true, 1, 3},    // a pattern ending in "*" runs to the end
        {"ab*", "ab", true, 0, 2},
        {"a**c", "xaYYcZ", true, 1, 4},  // a run of "*" is one
        {"aab", "aaab", true, 1, 3},     // a failed start moves one byte on
        {"a*bc", "abxbc", true, 0, 5},   // a failed element moves the "*" on
        {"free\\bmoney", "FREE MONEY", true, 0, 10},
        {"free\\bmoney", "free\tmoney", true, 0, 10},
        {"free\\Bmoney", "free\r\nmoney", false, 0, 0},  // one byte only
        {"free\\bmoney", "freemoney", false, 0, 0},
        {"\\n", "a\nb", true, 1, 1},
        {"\\R\\N", "a\r\nb", true, 1, 2},
        {"\\t", "a\tb", true, 1, 1},
        {"\\n", "anb", false, 0, 0},
        {"\\*", "a*b", true, 1, 1},
        {"\\*", "ab", false, 0, 0},
        {"\\?", "a?b", true, 1, 1},
        {"\\?", "ab", false, 0, 0},
        {"\\\\", "a\\b", true, 1, 1},
        {"ab\\", "xab", true, 1, 2},  // a "\" at the end ends the pattern
        {"a~b", "xA~B", true, 1, 3},  // "~" inside is a literal
        {"a\\~", "xa~", true, 1, 2},
        {"\\~", "x~", true, 1, 1},
        {"\xe4", "\xc4", false, 0, 0},  // only A-Z fold
        {"\xe4", "x\xe4", true, 1, 1},
    });
}

// A lone "*" matches everything, even an empty text, while patterns that shrink to nothing, such
// as "**" or "*~", match nothing. Leading stars do not widen the match: "*.exe~" in "setup.EXE"
// reports offset 5 and length 4, not the whole name.
TEST(FindPatternNoCase, StarAloneAndPatternsWithoutElements) {
    CheckCases({
        {"*", "", true, 0, 0},
        {"*", "abc", true, 0, 3},
        {"", "abc", false, 0, 0},
        {"", "", false, 0, 0},
        {"**", "abc", false, 0, 0},
        {"*~", "abc", false, 0, 0},
        {"\\", "abc", false, 0, 0},
        {"*.exe~", "setup.EXE", true, 5, 4},  // the leading "*" is the implicit one
    });
    EXPECT_FALSE(FindPatternNoCase(nullptr, "abc", nullptr, nullptr));
    EXPECT_FALSE(FindPatternNoCase("a", nullptr, nullptr, nullptr));
    EXPECT_TRUE(FindPatternNoCase("b", "abc", nullptr, nullptr));  // outputs are optional
}

// A "~" in first place ties the match to offset 0, one in last place ties it to the end of the
// text. "abc~" fails on "abcxabc" because the first match ends at 3, not at 7, and no later start
// is tried. An empty match counts only with an end anchor, so "~~" accepts "" while "~" does not.
TEST(FindPatternNoCase, StartAndEndAnchors) {
    CheckCases({
        {"~re:", "Re: hello", true, 0, 3},
        {"~re:", "RE:", true, 0, 3},
        {"~re:", "Fwd: Re: hello", false, 0, 0},
        {"~~", "", true, 0, 0},
        {"~~", "x", false, 0, 0},
        {"~", "", false, 0, 0},
        {"~", "abc", false, 0, 0},
        {"~*", "", false, 0, 0},  // empty stretch without end anchor
        {"~*", "ab", true, 0, 2},
        {"~*~", "", true, 0, 0},
        {"~a*", "a", true, 0, 1},
        {"~*b", "aab", true, 0, 3},
        {"~a?", "a", false, 0, 0},
        {"abc~", "xabc", true, 1, 3},
        {"abc~", "abcxabc", false, 0, 0},  // the anchor is tested once
        {"*.exe~", "a.exe.exe", false, 0, 0},
        {"*.exe~", "a.exe.zip", false, 0, 0},
        {"a*b~", "axbyb", false, 0, 0},
        {"a*~", "xaYY", true, 1, 3},
        {"~abc~", "ABC", true, 0, 3},
        {"~abc~", "abcd", false, 0, 0},
        {"x~", "ax", true, 1, 1},
    });
}

// Compiled-size limit: 2045 elements, plus the end anchor.
TEST(FindPatternNoCase, PatternsBeyondTheElementLimitNeverMatch) {
    // The text is longer than the patterns below, so a miss comes from the element limit and not
    // from a lack of text.
    std::string text(3000, 'a');
    std::string fits(2045, 'a');
    size_t start = 0, length = 0;
    EXPECT_TRUE(FindPatternNoCase(fits.c_str(), text.c_str(), &start, &length));
    EXPECT_EQ(length, 2045u);
    // The leading "~" uses up no element either, and the text is exactly as long as the pattern,
    // so both anchors hold.
    EXPECT_TRUE(FindPatternNoCase(("~" + fits + "~").c_str(), fits.c_str(), &start, &length));
    EXPECT_EQ(length, 2045u);
    EXPECT_FALSE(FindPatternNoCase((fits + "a").c_str(), text.c_str(), nullptr, nullptr));
    // Escapes and "*" runs count one element each.
    std::string escaped;
    // An escaped letter without a special meaning is that letter, so this builds 2044 elements
    // from 4088 characters. Adding "***" makes 2045, which still fits; adding "*a?" makes 2047,
    // which does not.
    for (int i = 0; i < 2044; ++i) escaped += "\\a";
    EXPECT_TRUE(FindPatternNoCase((escaped + "***").c_str(), text.c_str(), nullptr, nullptr));
    EXPECT_FALSE(FindPatternNoCase((escaped + "*a?").c_str(), text.c_str(), nullptr, nullptr));
}

TEST(FindPatternNoCase, ManyStarsNeedNoStackAndStayPolynomial) {
    // More "*" than a 256-entry backtrack stack could hold.
    std::string pattern, text;
    // Each "x*" pairs with one "x-", so all 400 stars have to take up a "-" before "end" is
    // reached.
    for (int i = 0; i < 400; ++i) {
        pattern += "x*";
        text += "x-";
    }
    pattern += "end";
    EXPECT_TRUE(FindPatternNoCase(pattern.c_str(), (text + "END").c_str(), nullptr, nullptr));
    EXPECT_FALSE(FindPatternNoCase(pattern.c_str(), (text + "EN").c_str(), nullptr, nullptr));
    // A backtracking matcher that retries every earlier "*" takes
    // exponential time here; this one finishes at once.
    std::string alternating;
    for (int i = 0; i < 40; ++i) alternating += "*a";
    EXPECT_FALSE(FindPatternNoCase((alternating + "*b").c_str(), std::string(5000, 'a').c_str(), nullptr, nullptr));
    // The worst case of one backtrack position: every start almost matches.
    std::string almost = std::string(1000, 'a') + "b";
    // A plain scan compares about 1000 bytes at each of some 19000 starts before it misses the
    // "b", roughly 19 million steps.
    EXPECT_FALSE(FindPatternNoCase(almost.c_str(), std::string(20000, 'a').c_str(), nullptr, nullptr));
}

// An independent reading of the pattern language on Python's regular
// expressions: the stars are lazy ("*" places each following element at its
// earliest place), a trailing "*" runs to the end, the end anchor is checked
// on the first match only, and re.IGNORECASE on bytes folds A-Z alone.
const char* const kPythonOracle = R"PY(
import re, sys
def run(p, t):
    if p == b'*':
        return (1, 0, len(t))
    floating = not p.startswith(b'~')
    body = p if floating else p[1:]
    elems, end_anchor, i = [], False, 0
    while i < len(body):
        c = body[i:i+1].upper()
        if c == b'\\':
            if i + 1 >= len(body):
                break
            n = body[i+1:i+2].upper()
            i += 2
            elems.append({b'N': b'\\n', b'R': b'\\r', b'T': b'\\t', b'B': b'[ \\t\\r\\n]'}.get(n, re.escape(n)))
            continue
        i += 1
        if c == b'*':
            if not (elems and elems[-1] == b'*'):
                elems.append(b'*')
        elif c == b'?':
            elems.append(b'.')
        elif c == b'~' and i == len(body):
            end_anchor = True
        else:
            elems.append(re.escape(c))
    if floating:
        while elems and elems[0] == b'*':
            elems.pop(0)
        if not elems:
            return (0, 0, 0)
    star_end = bool(elems) and elems[-1] == b'*'
    rx = b''.join(b'.*?' if e == b'*' else e for e in elems)
    flags = re.DOTALL | re.IGNORECASE
    m = re.search(rx, t, flags) if floating else re.match(rx, t, flags)
    if not m:
        return (0, 0, 0)
    start, end = m.start(), m.end()
    if star_end:
        end = len(t)
    elif end_anchor and end != len(t):
        return (0, 0, 0)
    if end == start and not end_anchor:
        return (0, 0, 0)
    return (1, start, end - start)
for line in open(sys.argv[1]):
    p, t = line.split()
    print('%d %d %d' % run(bytes.fromhex(p[1:]), bytes.fromhex(t[1:])))
)PY";

// Writes "x" and then two lowercase hex digits per byte, so "a\n" becomes "x610a". Blanks and
// newlines inside a pattern or text therefore cannot break up a case line, and the oracle drops
// the first character before decoding.
std::string FindPatternNoCaseHex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    // The oracle unpacks exactly two words from each line, which an empty pattern or text would
    // otherwise spoil.
    std::string out = "x";  // never an empty word
    // The unsigned type keeps bytes from 0x80 up positive, so that c >> 4 stays a valid index into
    // digits.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(FindPatternNoCase, AgreesWithPythonRegularExpressionsOnRandomCases) {
    // "*" stands twice to be drawn twice as often, 2 times in 17. The bare "\\" token escapes the
    // first byte of whatever token follows it, or ends the pattern when it comes last.
    const std::vector<std::string> tokens = {"a", "A", "b", "B", "?", "*", "*", "~", "\\", "\\b",
                                             "\\N", "\\t", "\\a", "\\*", " ", ".", "x"};
    // Neither the tokens nor these bytes include a zero, so c_str() hands the whole string to the
    // matcher. The small alphabet makes matches likely.
    const std::string textBytes = "aAbB \t\n~*.x\\";
    // The fixed seed, used with plain remainders instead of library distributions, gives the same
    // cases on every run.
    std::mt19937 rng(20261213);
    std::vector<std::pair<std::string, std::string>> cases;
    for (int i = 0; i < 4000; ++i) {
        std::string p, t;
        // Patterns have 0 to 6 tokens and texts 0 to 11 bytes, so empty ones occur on both sides.
        int pl = static_cast<int>(rng() % 7), tl = static_cast<int>(rng() % 12);
        for (int k = 0; k < pl; ++k) p += tokens[rng() % tokens.size()];
        for (int k = 0; k < tl; ++k) t += textBytes[rng() % textBytes.size()];
        cases.emplace_back(p, t);
    }
    // mkdtemp replaces the X characters in place, which needs a writable array.
    char dir[] = "/tmp/findpattern_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string casesPath = std::string(dir) + "/cases", scriptPath = std::string(dir) + "/oracle.py";
    {
        // The enclosing block closes both streams, which flushes them to disk before python3 opens
        // the files.
        std::ofstream cf(casesPath), sf(scriptPath);
        for (const auto& [p, t] : cases) cf << FindPatternNoCaseHex(p) << ' ' << FindPatternNoCaseHex(t) << '\n';
        sf << kPythonOracle;
    }
    std::string cmd = "python3 " + scriptPath + " " + casesPath;
    std::string out;
    int status = RunCommandOutput(cmd, &out);
    // The clean-up comes before the status check because a failing ASSERT leaves the test at once.
    // rmdir needs the directory to be empty, so the files go first.
    unlink(casesPath.c_str());
    unlink(scriptPath.c_str());
    rmdir(dir);
    ASSERT_EQ(status, 0) << "python3 failed";
    std::istringstream lines(out);
    int mismatches = 0;
    for (const auto& [p, t] : cases) {
        int flag = 0;
        size_t wantStart = 0, wantLength = 0;
        // A missing answer ends the test, since there would be nothing left to compare the
        // remaining cases with.
        ASSERT_TRUE(lines >> flag >> wantStart >> wantLength);
        size_t start = 0, length = 0;
        bool got = FindPatternNoCase(p.c_str(), t.c_str(), &start, &length);
        bool same = got == (flag == 1) && (!got || (start == wantStart && length == wantLength));
        // Only the first 10 differences are printed in full; the check after the loop still gives
        // the total.
        if (!same && ++mismatches <= 10) {
            ADD_FAILURE() << "pattern " << FindPatternNoCaseHex(p) << " '" << p << "' text " << FindPatternNoCaseHex(t) << " '" << t << "': got "
                          << got << " " << start << "+" << length << ", python " << flag << " " << wantStart
                          << "+" << wantLength;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
