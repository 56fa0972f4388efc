// Compile results of the regular-expression engine: accepted and rejected
// patterns per syntax, the program each rule produces (rendered as text),
// group counts, the escape translation, slash notation, the start table and
// its statistics.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codecs/regex/RegexEscapes.h"
#include "codecs/regex/RegexPattern.h"
#include "codecs/regex/RegexTables.h"

namespace {

// One decoded operation: its byte offset in the program, which jump targets are matched against
// later, and its text without the loop count.
struct Op {
    size_t at;
    std::string text;
};

// Blanks, control bytes and everything from 0x7F up come out as two hex digits, so a space reads
// \x20 and cannot be mistaken for the separator between operations. A backslash is printed as
// itself.
std::string ByteText(unsigned c) {
    if (c >= 0x21 && c < 0x7F)
        return std::string(1, static_cast<char>(c));
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return buf;
}

// Byte c is a member when bit c % 8 of map byte c / 8 is set. Runs of three or more members are
// shortened to first-last and a run of two prints both: a, b, c give "a-c", but a, b give "ab".
// Maps may be shorter than 32 bytes, so the scan ends at the stored length.
std::string MapText(const u8* map, unsigned bytes) {
    std::string out;
    unsigned c = 0;
    while (c < bytes * 8) {
        if (!(map[c / 8] & (1 << (c % 8)))) {
            ++c;
            continue;
        }
        unsigned e = c;
        // The bound is tested before the bit, so a run that reaches the last stored bit does not
        // read past the map.
        while (e + 1 < bytes * 8 && (map[(e + 1) / 8] & (1 << ((e + 1) % 8))))
            ++e;
        out += ByteText(c);
        if (e >= c + 2)
            out += "-" + ByteText(e);
        else if (e == c + 1)
            out += ByteText(e);
        c = e + 1;
    }
    return out;
}

// Operands are stored low byte first and are signed: the bytes F7 FF give 0xFFF7, which is -9, a
// backward jump.
int Num(const u8* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

// Renders a program as space-separated operations; jump targets are given as
// the index of the operation they land on (">end" for the program end, and
// "+d" when they land d bytes inside an operation). Fails the test on a
// malformed program (unknown code, operand or target out of bounds).
std::string Disassemble(const RegexPattern& re) {
    const u8* prog = re.program;
    const size_t used = re.used;
    std::vector<Op> ops;
    // Targets are resolved only after the whole program is decoded, because a forward jump names
    // an operation whose index is not known yet.
    std::vector<std::pair<size_t, size_t>> targets;  // op index, absolute target
    std::vector<std::string> suffix;
    size_t p = 0;
    // Has to be asked before operand bytes are read. It records the failure itself, so callers
    // just give up with "?".
    auto need = [&](size_t n) {
        if (p + n > used) {
            ADD_FAILURE() << "operand beyond program end at " << p;
            return false;
        }
        return true;
    };
    while (p < used) {
        size_t at = p;
        u8 code = prog[p++];
        std::string t;
        // -1 marks an operation without a jump target.
        long target = -1;
        std::string tail;
        switch (static_cast<RegexOp>(code)) {
        case RegexOp::no_op: t = "noop"; break;
        case RegexOp::succeed: t = "succeed"; break;
        case RegexOp::exactn: {
            if (!need(1)) return "?";
            unsigned n = prog[p++];
            // A literal run must hold at least one byte, and its count byte must not promise more
            // than the program has left.
            if (n == 0 || !need(n)) { ADD_FAILURE() << "bad exactn"; return "?"; }
            t = "exact(";
            for (unsigned i = 0; i < n; ++i) t += ByteText(prog[p + i]);
            t += ")";
            p += n;
            break;
        }
        case RegexOp::anychar: t = "any"; break;
        case RegexOp::charset:
        case RegexOp::charset_not: {
            if (!need(1)) return "?";
            unsigned m = prog[p++];
            // 32 map bytes cover all 256 byte values, so a longer map is malformed.
            if (m > 32 || !need(m)) { ADD_FAILURE() << "bad map"; return "?"; }
            // The last stored map byte must be nonzero, as zero bytes at the end are to be cut
            // off. An empty set therefore has length 0 and prints "set[]". Decoding goes on after
            // this failure because the length itself is still usable.
            if (m > 0 && prog[p + m - 1] == 0) ADD_FAILURE() << "map not trimmed";
            t = (code == 4 ? "set[" : "nset[") + MapText(prog + p, m) + "]";
            p += m;
            break;
        }
        case RegexOp::start_memory:
        case RegexOp::stop_memory:
            if (!need(2)) return "?";
            // The operands are the group number and the number of groups recorded inside it: for
            // (a)(b(c)) the second group opens as "(2/1" and the third as "(3/0".
            t = (code == 6 ? "(" : ")") + std::to_string(prog[p]) + "/" + std::to_string(prog[p + 1]);
            p += 2;
            break;
        case RegexOp::duplicate:
            if (!need(1)) return "?";
            t = "\\" + std::to_string(prog[p++]);
            break;
        case RegexOp::begline: t = "^"; break;
        case RegexOp::endline: t = "$"; break;
        case RegexOp::begbuf: t = "`"; break;
        case RegexOp::endbuf: t = "'"; break;
        case RegexOp::jump:
        case RegexOp::jump_past_alt:
        case RegexOp::on_failure_jump:
        case RegexOp::on_failure_keep_string_jump:
        case RegexOp::pop_failure_jump:
        case RegexOp::maybe_pop_jump:
        case RegexOp::dummy_failure_jump: {
            static const char* names[] = {"jump", "jpa", "ofj", "ofkj", "pfj", "mpj", "dfj"};
            // Indexed by code minus 13, so the names must stay in the order of the operation
            // codes, from jump at 13 to dummy_failure_jump at 19.
            t = names[code - 13];
            if (!need(2)) return "?";
            // Offsets count from the byte after the two-byte operand. In ab* the loop end sits at
            // byte 9, so its offset counts from 12; -9 leads back to byte 3, where the
            // on_failure_jump starts, and prints as ">1".
            target = static_cast<long>(p) + 2 + Num(prog + p);
            p += 2;
            break;
        }
        case RegexOp::push_dummy_failure: t = "pdf"; break;
        case RegexOp::succeed_n:
        case RegexOp::jump_n:
        case RegexOp::set_number_at: {
            // These three carry two numbers, an offset and a count, in four operand bytes. The
            // count is kept apart in tail because it is printed behind the target, which is not
            // resolved yet.
            t = code == 21 ? "succn" : code == 22 ? "jumpn" : "set";
            if (!need(4)) return "?";
            target = static_cast<long>(p) + 2 + Num(prog + p);
            if (code == 23) target = static_cast<long>(p) + 2 + Num(prog + p);
            tail = "#" + std::to_string(Num(prog + p + 2));
            p += 4;
            break;
        }
        case RegexOp::wordchar: t = "w"; break;
        case RegexOp::notwordchar: t = "W"; break;
        case RegexOp::wordbeg: t = "<"; break;
        case RegexOp::wordend: t = ">"; break;
        case RegexOp::wordbound: t = "b"; break;
        case RegexOp::notwordbound: t = "B"; break;
        default:
            // The length of an unknown operation cannot be told, so decoding stops here.
            ADD_FAILURE() << "unknown operation " << int(code) << " at " << at;
            return "?";
        }
        if (target >= 0 || target < -1) {
            if (target < 0 || static_cast<size_t>(target) > used)
                ADD_FAILURE() << "jump target " << target << " outside program of " << used;
            // The current operation is pushed just below, so ops.size() is already the index it
            // will get.
            targets.push_back({ops.size(), static_cast<size_t>(target)});
        }
        ops.push_back({at, t});
        suffix.push_back(tail);
    }
    for (auto [index, target] : targets) {
        std::string where = "?";
        if (target == used) {
            where = "end";
        } else {
            // Finds the operation whose bytes enclose the target. Landing inside one is legal for
            // set_number_at: "set>4+3" points 3 bytes into operation 4, past its code and its two
            // offset bytes, which is where that operation keeps its count.
            for (size_t i = 0; i < ops.size(); ++i) {
                size_t next = i + 1 < ops.size() ? ops[i + 1].at : used;
                if (target >= ops[i].at && target < next) {
                    where = std::to_string(i);
                    if (target != ops[i].at) where += "+" + std::to_string(target - ops[i].at);
                }
            }
        }
        ops[index].text += ">" + where;
    }
    std::string out;
    for (size_t i = 0; i < ops.size(); ++i) {
        if (i) out += " ";
        // The count goes last, which gives forms such as "succn>end#2".
        out += ops[i].text + suffix[i];
    }
    return out;
}

// Compiles in the constructor and frees in the destructor, so a test may leave early through an
// ASSERT without leaking. The length is passed explicitly, which keeps zero bytes inside a
// pattern.
struct Compiled {
    RegexPattern re;
    int rc;
    Compiled(const std::string& pattern, u32 syntax, u32 flags = 0) {
        RegexInit(&re);
        rc = RegexCompile(&re, pattern.data(), static_cast<i64>(pattern.size()), syntax, flags);
    }
    ~Compiled() { RegexFree(&re); }
    // A copy would hold the same program pointer and free it a second time.
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
};

// Bytes beyond the stored map count as clear bits, so they are outside a charset and inside a
// charset_not. The program is read without bounds checks; use this only on a pattern that compiled
// to a single bracket or class.
bool InSet(const RegexPattern& re, unsigned c) {
    // First operation is a charset or charset_not.
    const u8* prog = re.program;
    unsigned m = prog[1];
    bool bit = c / 8 < m && (prog[2 + c / 8] & (1 << (c % 8)));
    return prog[0] == static_cast<u8>(RegexOp::charset) ? bit : !bit;
}

constexpr u32 PERL = REGEX_SYNTAX_PERL;
constexpr u32 GREP = REGEX_SYNTAX_GREP;
constexpr u32 EGREP = REGEX_SYNTAX_EGREP;
constexpr u32 AWK = REGEX_SYNTAX_AWK;
constexpr u32 GAWK = REGEX_SYNTAX_GNU_AWK;
constexpr u32 PAWK = REGEX_SYNTAX_POSIX_AWK;
constexpr u32 PEGREP = REGEX_SYNTAX_POSIX_EGREP;

// One pattern and the exact text Disassemble must give for it. The pattern is a std::string so
// that a case can hold a zero byte.
struct ProgramCase {
    const char* name;
    u32 syntax;
    std::string pattern;
    u32 flags;
    const char* program;
};

// Two cases show how to read the programs. For "a\+" the leading dfj>2 jumps over the loop's
// on_failure_jump, so the first a is required. For a{2} the two set operations load the counters
// before the loop: 2 into succn, the required passes, and 1 into jumpn, the upper bound less one.
// An open upper bound loads 32766, and a{1} needs no jumpn at all.
TEST(RegexCompile, ProgramsFollowTheCompileRules) {
    const ProgramCase cases[] = {
        {"literal run", PERL, "abc", 0, "exact(abc)"},
        {"star applies to one byte", PERL, "ab*", 0, "exact(a) ofj>end exact(b) mpj>1"},
        {"plus skips the first loop test", GREP, "a\\+", 0, "dfj>2 ofj>end exact(a) mpj>1"},
        {"plus literal under grep", GREP, "a+", 0, "exact(a+)"},
        {"a+? means a*", PERL, "a+?", 0, "ofj>end exact(a) mpj>0"},
        {"a*? means a*", PERL, "a*?", 0, "ofj>end exact(a) mpj>0"},
        {"a?? means a?", PERL, "a??", 0, "ofj>end exact(a)"},
        {"operators collapse", EGREP, "a**", 0, "ofj>end exact(a) mpj>0"},
        {"leading star vanishes", EGREP, "*a", 0, "exact(a)"},
        {"leading star literal in grep", GREP, "*a", 0, "exact(*a)"},
        {"anchor then literal star", GREP, "^*", 0, "^ exact(*)"},
        {"caret mid-pattern literal in grep", GREP, "a^b", 0, "exact(a^b)"},
        {"caret after open group in grep", GREP, "\\(^a\\)", 0, "(1/0 ^ exact(a) )1/0"},
        {"dollar before alternation in grep", GREP, "a$\\|b", 0, "ofj>4 exact(a) $ jpa>end exact(b)"},
        {"dollar mid-pattern literal in grep", GREP, "a$b", 0, "exact(a$b)"},
        {"anchors anywhere in egrep", EGREP, "a^b$c", 0, "exact(a) ^ exact(b) $ exact(c)"},
        {"interval exact", PERL, "a{2}", 0, "set>4+3#1 set>2+3#2 succn>end#2 exact(a) jumpn>2#1"},
        {"interval once", PERL, "a{1}", 0, "set>1+3#1 succn>end#1 exact(a)"},
        {"interval zero", PERL, "a{0}", 0, "jump>end exact(a)"},
        {"interval open upper", PERL, "a{1,}", 0, "set>4+3#32766 set>2+3#1 succn>end#1 exact(a) jumpn>2#32766"},
        {"interval without lower is literal", PERL, "a{,3}", 0, "exact(a{,3})"},
        {"interval over the limit is literal", PERL, "a{32768}", 0, "exact(a{32768})"},
        {"interval at the limit", PERL, "a{32767}", 0, "set>4+3#32766 set>2+3#32767 succn>end#32767 exact(a) jumpn>2#32766"},
        {"braces literal in gnu-awk", GAWK, "a{2}", 0, "exact(a{2})"},
        {"backslash braces in grep", GREP, "a\\{1,2\\}", 0, "set>4+3#1 set>2+3#1 succn>end#1 exact(a) jumpn>2#1"},
        {"lone backslash brace literal", GREP, "\\{", 0, "exact({)"},
        {"leading interval applies to nothing", PEGREP, "{2}a", 0, "set>3+3#1 set>2+3#2 succn>4#2 jumpn>2#1 exact(a)"},
        {"leading interval literal in grep", GREP, "\\{2\\}a", 0, "exact({2}a)"},
        {"non-capturing syntax is a group", PERL, "(?:x)", 0, "(1/0 exact(:x) )1/0"},
        {"alternation", PERL, "a|b", 0, "ofj>3 exact(a) jpa>end exact(b)"},
        {"alternation in group", PERL, "(a|b)", 0, "(1/0 ofj>4 exact(a) jpa>5 exact(b) pdf )1/0"},
        {"empty last alternative", PERL, "a|", 0, "ofj>end exact(a) jpa>end"},
        {"line feed alternation in grep", GREP, "a\nb", 0, "ofj>3 exact(a) jpa>end exact(b)"},
        {"escaped line feed alternation", GREP, "a\\nb", 0, "ofj>3 exact(a) jpa>end exact(b)"},
        {"line feed literal in perl", PERL, "a\nb", 0, "exact(a\\x0ab)"},
        {"bar literal in grep", GREP, "a|b", 0, "exact(a|b)"},
        {"nested groups count inner groups", PERL, "(a)(b(c))", 0,
         "(1/0 exact(a) )1/0 (2/1 exact(b) (3/0 exact(c) )3/0 )2/1"},
        {"group repeated", PERL, "(ab)*", 0, "ofj>end (1/0 exact(ab) )1/0 mpj>0"},
        {"back reference", GREP, "\\(a\\)\\1", 0, "(1/0 exact(a) )1/0 \\1"},
        {"reference to an open group is a digit", GREP, "\\(a\\1\\)", 0, "(1/0 exact(a1) )1/0"},
        {"no back references in perl", PERL, "\\1", 0, "exact(1)"},
        {"dot", PERL, "a.c", 0, "exact(a) any exact(c)"},
        {"dot star line feed keeps the string", 0, ".*\n", 0, "ofkj>3 any jump>1 exact(\\x0a)"},
        {"dot star line feed with dot-newline", RE_DOT_NEWLINE, ".*\n", 0, "ofj>3 any mpj>0 exact(\\x0a)"},
        {"bracket range", PERL, "[a-c]", 0, "set[a-c]"},
        {"negated bracket keeps line feed out", PERL, "[^a]", 0, "nset[\\x0aa]"},
        {"negated bracket in awk", AWK, "[^a]", 0, "nset[a]"},
        {"closing bracket first is a member", PERL, "[]a]", 0, "set[]a]"},
        {"closing bracket after caret", AWK, "[^]a]", 0, "nset[]a]"},
        {"hyphen first and last", PERL, "[-a-]", 0, "set[-a]"},
        {"hyphen after caret", AWK, "[^-a]", 0, "nset[-a]"},
        {"hyphen after a range starts a range", PERL, "[a-c-e]", 0, "set[a-e]"},
        {"empty range adds nothing in grep", GREP, "[z-a]", 0, "set[]"},
        {"class name", GREP, "[[:digit:]x]", 0, "set[0-9x]"},
        {"class then closing hyphen", PERL, "[[:digit:]-]", 0, "set[-0-9]"},
        {"blank class", GREP, "[[:blank:]]", 0, "set[\\x09\\x20]"},
        {"class names only with char classes", AWK, "[[:digit:]]", 0, "set[:[dgit] exact(])"},
        {"long name is no class", PERL, "[[:alphabet:]]", 0, "set[:[abehlpt] exact(])"},
        {"unclosed class name", PERL, "[[:a]", 0, "set[:[a]"},
        {"escape in brackets", PERL, "[\\]x]", 0, "set[]x]"},
        {"backslash is a member without escapes", GREP, "[\\]", 0, "set[\\]"},
        {"perl classes in brackets", PERL, "[\\dx]", 0, "set[0-9x]"},
        {"digit class", GREP, "\\d", 0, "set[0-9]"},
        {"not digit", GREP, "\\D", 0, "nset[0-9]"},
        {"space class", AWK, "\\s", 0, "set[\\x09\\x0a\\x0c\\x0d\\x20]"},
        {"not space", PERL, "\\S", 0, "nset[\\x09\\x0a\\x0c\\x0d\\x20]"},
        {"gnu word ops", PERL, "\\w\\W\\<\\>\\b\\B\\`\\'", 0, "w W < > b B ` '"},
        {"no gnu ops in awk", AWK, "\\w\\b", 0, "exact(wb)"},
        {"escaped letter literal", PERL, "\\q", 0, "exact(q)"},
        {"unmatched paren literal in awk", AWK, "ab)", 0, "exact(ab))"},
        {"begline becomes begbuf with flag 8", PERL, "^abc", 8, "` exact(abc)"},
        {"begline stays", PERL, "^abc", 0, "^ exact(abc)"},
        {"slash s flag", PERL, "/^abc/s", 0, "` exact(abc)"},
        {"slash x passed over", PERL, "/abc/x", 0, "exact(abc)"},
        {"slash with a non-flag letter", PERL, "/a/b", 0, "exact(/a/b)"},
        {"slash pattern empty", PERL, "//i", 0, ""},
        {"ignore case folds literals", PERL, "aBC", 2, "exact(abc)"},
        {"ignore case folds ranges", PERL, "[A-C]", 2, "set[a-c]"},
        {"escaped literal folded", PERL, "\\Q", 2, "exact(q)"},
        {"posix backtracking off", PERL | RE_NO_POSIX_BACKTRACKING, "ab", 0, "exact(ab) succeed"},
        {"hex escape", PERL, "\\x41", 0, "exact(A)"},
        {"hex escape makes an operator", PERL, "a\\x2a", 0, "ofj>end exact(a) mpj>0"},
        {"octal escape", PERL, "\\101\\777", 0, "exact(A\\xff)"},
        {"control x", PERL, "\\cx", 0, "exact(\\x18)"},
        {"capital control X not translated", PERL, "\\cX", 0, "exact(cX)"},
        {"short hex stays", PERL, "\\x4g", 0, "exact(x4g)"},
        {"doubled backslash stays doubled", PERL, "\\\\n", 0, "exact(\\n)"},
        {"letter escapes", PERL, "\\a\\e\\f\\r\\t\\@", 0, "exact(\\x07\\x1b\\x0c\\x0d\\x09@)"},
        {"zero byte in the pattern", PERL, std::string("a\0b", 3), 0, "exact(a\\x00b)"},
        {"empty pattern", PERL, "", 0, ""},
    };
    for (const ProgramCase& c : cases) {
        Compiled re(c.pattern, c.syntax, c.flags);
        // Stops the test on a compile error, since there would be no program left to render.
        ASSERT_EQ(re.rc, 0) << c.name << ": " << RegexErrorText(re.rc);
        EXPECT_EQ(Disassemble(re.re), c.program) << c.name;
        EXPECT_EQ(re.re.syntax, c.syntax) << c.name;
        EXPECT_EQ(re.re.used <= re.re.allocated, true) << c.name;
    }
}

// The code is an index into the message list checked in the ErrorTexts test, for example 7 for an
// unmatched bracket and 11 for an invalid range end.
struct ErrorCase {
    u32 syntax;
    std::string pattern;
    int rc;
};

TEST(RegexCompile, RejectsWithTheErrorCodes) {
    // Plain EGREP drops a leading star, as the program table shows; with RE_CONTEXT_INVALID_OPS
    // the same pattern has to fail with 13. The other two bits make "{1}" an interval written
    // without backslashes, so that it too is an operator with nothing before it.
    const u32 invalidOps = EGREP | RE_CONTEXT_INVALID_OPS | RE_INTERVALS | RE_NO_BK_BRACES;
    const ErrorCase cases[] = {
        {PERL, "[\\d-z]", 11},
        {PERL, "[[:alpha:]-z]", 11},
        {PERL, "[[:alpha:]\\d-z]", 11},  // escaped classes keep the state
        {PERL, "[z-a]", 11},
        {PERL, "[a-", 11},
        {PERL, "[a-c-", 11},
        {PERL, "[[:foo:]]", 4},
        {PERL, "[[::]]", 4},
        {GREP, "[[:ALPHA:]]", 4},
        {PERL, "[abc", 7},
        {PERL, "[", 7},
        {PERL, "[^", 7},
        {PERL, "[]", 7},
        {PERL, "[[:alpha:]", 7},
        {PERL, "[a\\", 5},
        {PERL, "(ab", 8},
        {GREP, "\\(ab", 8},
        {PERL, "((a)", 8},
        {EGREP, "ab)", 16},
        {PERL, "a|b)", 16},
        {GREP, "a\\)", 16},
        {PERL, "ab\\", 5},
        {GREP, "a*\\", 5},
        {GREP, "\\2\\(a\\)", 6},
        {GREP, "\\(a\\)\\2", 6},
        {GREP, "a\\{", 9},
        {GREP, "a\\{1", 9},
        {GREP, "a\\{1,", 9},
        {GREP, "a\\{1x", 9},
        {GREP, "a\\{1\\", 14},
        {GREP, "a\\{x\\}", 10},
        {GREP, "a\\{,2\\}", 10},
        {GREP, "a\\{2,1\\}", 10},
        {GREP, "a\\{32768\\}", 10},
        {GREP, "a\\{99999999999999999999\\}", 10},
        {GREP, "a\\{1\\x", 10},
        {invalidOps, "*a", 13},
        {invalidOps, "(+a)", 13},
        {invalidOps, "a|?b", 13},
        {invalidOps, "{1}", 13},
        {PERL, std::string(70000, 'a'), 15},
    };
    for (const ErrorCase& c : cases) {
        // Asks for the text copy on purpose: only then does the null check on text show that a
        // failed compile released it.
        Compiled re(c.pattern, c.syntax, REGEX_COMPILE_KEEP_TEXT);
        // Only the first 40 characters are printed, because one of the patterns is 70000 bytes
        // long.
        EXPECT_EQ(re.rc, c.rc) << "pattern \"" << c.pattern.substr(0, 40) << "\" got " << RegexErrorText(re.rc);
        // A failed compile leaves the initial state, text copy included.
        EXPECT_EQ(re.re.program, nullptr);
        EXPECT_EQ(re.re.text, nullptr);
        EXPECT_EQ(re.re.startTable, nullptr);
        EXPECT_EQ(re.re.used, 0u);
        // The syntax returns to the Perl default even when the failed compile asked for another
        // one.
        EXPECT_EQ(re.re.syntax, REGEX_SYNTAX_PERL);
    }
}

TEST(RegexCompile, JumpsBeyondSixteenBitsAreTooBig) {
    // Forward: the first alternative's closing jump spans the second one.
    Compiled fits("b|" + std::string(30000, 'a'), PERL);
    // Literals are stored in runs of up to 255 bytes with two bytes of overhead each. 30000 bytes
    // make 118 runs and 30236 program bytes, which a signed 16-bit offset, at most 32767, still
    // spans.
    EXPECT_EQ(fits.rc, 0);
    Compiled forward("b|" + std::string(35000, 'a'), PERL);
    // 35000 bytes make 138 runs and 35276 program bytes. That is well below the 65536-byte program
    // limit, so it is the jump distance that gives error 15 here.
    EXPECT_EQ(forward.rc, 15);
    // Backward: the loop end jumps back over the whole group.
    Compiled backward("(" + std::string(35000, 'a') + ")*", PERL);
    EXPECT_EQ(backward.rc, 15);
    // An interval's set_number_at reaches over its body.
    Compiled interval("(" + std::string(33000, 'a') + "){2}", PERL);
    // 33000 bytes make 130 runs and 33260 program bytes, again too far for one offset although the
    // program as a whole would fit.
    EXPECT_EQ(interval.rc, 15);
}

TEST(RegexCompile, ProgramGrowsToTheLimitExactly) {
    // 255 literal bytes take 257 program bytes; 65536 / 257 runs fill it.
    const size_t runs = 65536 / 257;  // 255 runs = 65535 bytes
    Compiled big(std::string(runs * 255, 'x'), PERL);
    ASSERT_EQ(big.rc, 0);
    EXPECT_EQ(big.re.used, runs * 257);
    // The buffer has grown to its limit while one of its bytes is still unused.
    EXPECT_EQ(big.re.allocated, 65536u);
    Compiled over(std::string(runs * 255 + 1, 'x'), PERL);
    // One more literal byte needs a new run of three bytes, code, count and the byte itself: 65535
    // + 3 = 65538 exceeds 65536.
    EXPECT_EQ(over.rc, 15);
}

// Only parentheses that open a group in the given syntax count. Grep's plain "(b)", the one inside
// "[(]" and awk's unmatched ")" are all literals and add nothing.
TEST(RegexCompile, GroupCounts) {
    struct Case {
        u32 syntax;
        const char* pattern;
        size_t groups;
    } cases[] = {
        {PERL, "abc", 0},   {PERL, "(a)(b(c))", 3}, {GREP, "\\(a\\)(b)", 1},
        {EGREP, "((a)|b)*", 2}, {PERL, "[(]", 0},     {AWK, "a)", 0},
    };
    for (const Case& c : cases) {
        Compiled re(c.pattern, c.syntax);
        ASSERT_EQ(re.rc, 0) << c.pattern;
        EXPECT_EQ(re.re.groups, c.groups) << c.pattern;
    }

    // Groups past 255 count but get no start_memory.
    std::string deep = std::string(300, '(') + "a" + std::string(300, ')');
    // Group numbers take one program byte, so 255 is the highest that can be recorded, while the
    // group count itself goes on to 300.
    Compiled many(deep, PERL);
    ASSERT_EQ(many.rc, 0);
    EXPECT_EQ(many.re.groups, 300u);
    std::string text = Disassemble(many.re);
    // The blank after the count matters: it makes the search match the count 0 exactly and not the
    // start of a longer number.
    EXPECT_NE(text.find("(255/0 "), std::string::npos);
    EXPECT_EQ(text.find("(256/"), std::string::npos);
    // 299 groups inside group 1, of which 254 are recorded.
    EXPECT_NE(text.find("(1/254 "), std::string::npos);
    EXPECT_NE(text.find(")1/254"), std::string::npos);
}

// The pattern also depends on the 255-group limit of the program: at 6 bytes for each start and
// stop pair, 20000 recorded groups would take 120000 bytes and fail as too big.
TEST(RegexCompile, DeepNestingUsesAGrowingStack) {
    const int depth = 20000;
    std::string pattern = std::string(depth, '(') + "a" + std::string(depth, ')');
    Compiled re(pattern, EGREP);
    ASSERT_EQ(re.rc, 0);
    EXPECT_EQ(re.re.groups, static_cast<size_t>(depth));
    std::string open = std::string(depth, '(') + "a";
    Compiled unclosed(open, EGREP);
    // With every group still open at the end, the result must be the unmatched parenthesis error
    // and not a failure of the stack.
    EXPECT_EQ(unclosed.rc, 8);
}

TEST(RegexCompile, FoldingAndClassesInBrackets) {
    {
        // Ignoring case must not fold the letter of an escape: \D turned into \d would select
        // exactly the opposite bytes.
        Compiled re("[\\D]", PERL, REGEX_COMPILE_IGNORE_CASE);
        ASSERT_EQ(re.rc, 0);
        for (unsigned c = 0; c < 256; ++c)
            EXPECT_EQ(InSet(re.re, c), !(c >= '0' && c <= '9')) << c;
    }
    {
        Compiled re("[\\W]", PERL, REGEX_COMPILE_IGNORE_CASE);  // W stays W
        ASSERT_EQ(re.rc, 0);
        EXPECT_FALSE(InSet(re.re, 'a'));
        EXPECT_FALSE(InSet(re.re, '_'));
        EXPECT_TRUE(InSet(re.re, ' '));
    }
    {
        // When case is ignored the upper class has to admit lower-case letters as well. The digit
        // checks that the class was widened to letters only.
        Compiled re("[[:upper:]]", PERL, REGEX_COMPILE_IGNORE_CASE);
        ASSERT_EQ(re.rc, 0);
        EXPECT_TRUE(InSet(re.re, 'a'));
        EXPECT_TRUE(InSet(re.re, 'Z'));
        EXPECT_FALSE(InSet(re.re, '1'));
    }
    {
        Compiled re("[[:upper:]]", PERL);
        ASSERT_EQ(re.rc, 0);
        EXPECT_FALSE(InSet(re.re, 'a'));
        EXPECT_TRUE(InSet(re.re, 'Z'));
    }
    // Every class name against the C library's own classification.
    const char* names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                           "lower", "print", "punct", "space", "upper", "xdigit"};
    // Must list the functions in the order of names, since both are indexed by i. The comparison
    // relies on the "C" locale, which a C++ program starts in unless it calls setlocale.
    int (*fns[])(int) = {isalnum, isalpha, isblank, iscntrl, isdigit, isgraph,
                         islower, isprint, ispunct, isspace, isupper, isxdigit};
    for (size_t i = 0; i < 12; ++i) {
        Compiled re(std::string("[[:") + names[i] + ":]]", GREP);
        ASSERT_EQ(re.rc, 0) << names[i];
        // Bytes from 128 up must be in no class, whatever the library function would say about
        // them.
        for (unsigned c = 0; c < 256; ++c)
            EXPECT_EQ(InSet(re.re, c), c < 128 && fns[i](static_cast<int>(c)) != 0) << names[i] << " " << c;
    }
}

TEST(RegexCompile, SlashNotationAndKeptText) {
    {
        Compiled re("/abc/i", PERL, REGEX_COMPILE_KEEP_TEXT);
        ASSERT_EQ(re.rc, 0);
        // The kept text is the pattern as the caller passed it, with slashes and flag letters, and
        // not the inner part that was compiled.
        EXPECT_EQ(std::string(re.re.text, re.re.textLength), "/abc/i");
        EXPECT_EQ(re.re.text[re.re.textLength], '\0');
        EXPECT_EQ(re.re.foldTable, RegexFoldTable());
        EXPECT_EQ(Disassemble(re.re), "exact(abc)");
    }
    {
        // The letters after the closing slash replace the caller's ignore-case flag, so an empty
        // list switches folding off.
        Compiled re("/abc/", PERL, REGEX_COMPILE_IGNORE_CASE);  // clears the caller's flag 2
        ASSERT_EQ(re.rc, 0);
        EXPECT_EQ(re.re.foldTable, nullptr);
    }
    {
        // Here the letter list is not empty but has no i, so folding is off again and the capitals
        // stay in the program.
        Compiled re("/ABC/s", PERL, REGEX_COMPILE_IGNORE_CASE);
        ASSERT_EQ(re.rc, 0);
        EXPECT_EQ(re.re.foldTable, nullptr);
        EXPECT_EQ(Disassemble(re.re), "exact(ABC)");
    }
    {
        // All five letters are accepted as flags; the lower-case result shows that i still works
        // among the others.
        Compiled re("/AbC/gimox", PERL);
        ASSERT_EQ(re.rc, 0);
        EXPECT_EQ(Disassemble(re.re), "exact(abc)");
    }
    {
        Compiled re("abc", PERL);  // no copy without flag 4
        EXPECT_EQ(re.re.text, nullptr);
    }
    {
        // -1 means up to the terminating zero.
        RegexPattern re;
        // Uses a bare pattern instead of Compiled, because the same object is compiled twice and
        // freed twice below.
        RegexInit(&re);
        ASSERT_EQ(RegexCompile(&re, "x|y", -1, PERL, REGEX_COMPILE_KEEP_TEXT), 0);
        // The length is the measured one, 3, and not the -1 that was passed in.
        EXPECT_EQ(re.textLength, 3u);
        EXPECT_EQ(Disassemble(re), "ofj>3 exact(x) jpa>end exact(y)");
        // A second compile discards the first program; a failed one empties.
        ASSERT_EQ(RegexCompile(&re, "(", -1, PERL, REGEX_COMPILE_KEEP_TEXT), 8);
        EXPECT_EQ(re.program, nullptr);
        EXPECT_EQ(re.text, nullptr);
        RegexFree(&re);
        RegexFree(&re);  // freeing an empty buffer does nothing else
        EXPECT_EQ(re.syntax, REGEX_SYNTAX_PERL);
    }
}

TEST(RegexCompile, InitialStateAndCompileFlags) {
    RegexPattern re;
    // Filled with a nonzero pattern so that a field RegexInit forgets to set cannot pass as zero
    // by luck.
    std::memset(&re, 0xAB, sizeof re);
    RegexInit(&re);
    EXPECT_EQ(re.program, nullptr);
    EXPECT_EQ(re.text, nullptr);
    EXPECT_EQ(re.startTable, nullptr);
    EXPECT_EQ(re.foldTable, nullptr);
    EXPECT_EQ(re.allocated, 0u);
    EXPECT_EQ(re.groups, 0u);
    EXPECT_FALSE(re.newlineAnchors);
    // Compared with the number and not the constant, so a change to the bits of the default syntax
    // fails here.
    EXPECT_EQ(re.syntax, 0x1F35Du);

    // These three are set by hand to show that a compile resets them; a caller who wants them has
    // to set them after compiling.
    re.noRegisters = true;
    re.notAtLineStart = true;
    re.notAtLineEnd = true;
    ASSERT_EQ(RegexCompile(&re, "a", -1, EGREP, 0), 0);
    EXPECT_TRUE(re.newlineAnchors);
    EXPECT_FALSE(re.noRegisters);
    EXPECT_FALSE(re.notAtLineStart);
    EXPECT_FALSE(re.notAtLineEnd);
    EXPECT_TRUE(re.startTableComplete);
    EXPECT_NE(re.startTable, nullptr);
    EXPECT_EQ(re.syntax, EGREP);
    // The program for "a" takes only 3 bytes, so this checks the smallest allocation and not the
    // space needed.
    EXPECT_GE(re.allocated, 32u);

    // RegexInitCompile does not free: release the first program by hand.
    RegexFree(&re);
    // The object is garbage again, with pointers that must not be freed. RegexInitCompile accepts
    // that because it initializes first, whereas RegexCompile needs an initialized pattern.
    std::memset(&re, 0xAB, sizeof re);
    ASSERT_EQ(RegexInitCompile(&re, "a", -1, EGREP, REGEX_COMPILE_NO_START_TABLE), 0);
    EXPECT_EQ(re.startTable, nullptr);
    EXPECT_FALSE(re.startTableComplete);
    // Without a start table nothing can be ruled out, so the statistics report the worst case: all
    // 256 bytes and a share of 100.
    EXPECT_EQ(RegexStartByteCount(&re), 256);
    EXPECT_EQ(RegexStartShare(&re), 100);
    RegexFree(&re);
}

TEST(RegexCompile, ErrorTexts) {
    const char* texts[] = {
        "Success", "No match", "Invalid regular expression", "Invalid collation character",
        "Invalid character class name", "Trailing backslash", "Invalid back reference", "Unmatched [ or [^",
        "Unmatched ( or \\(", "Unmatched \\{", "Invalid content of \\{\\}", "Invalid range end",
        "Memory exhausted", "Invalid preceding regular expression", "Premature end of regular expression",
        "Regular expression too big", "Unmatched ) or \\)",
    };
    for (int i = 0; i <= 16; ++i)
        EXPECT_STREQ(RegexErrorText(i), texts[i]) << i;
    // Codes outside the list on either side give an empty string, not null, so the result can be
    // printed without a check.
    EXPECT_STREQ(RegexErrorText(17), "");
    EXPECT_STREQ(RegexErrorText(-1), "");
    EXPECT_STREQ(RegexErrorText(1 << 30), "");
    std::string eight = RegexErrorText(8);
    EXPECT_EQ(std::count(eight.begin(), eight.end(), '\\'), 1);
}

// Hex escapes need two digits and octal escapes three; anything shorter stays as written for the
// compiler to handle. \101 gives 64 + 1 = 65, "A", and \400 gives 256, of which the low 8 bits are
// 0. A doubled backslash is copied as a pair, so the n in \\n does not become a line feed.
TEST(RegexEscapes, TranslatesOnlyCompleteEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\\n\\t\\r\\f\\a\\e\\@", "\n\t\r\f\a\x1b@"},
        {"\\x41\\x6a\\x6A", "Ajj"},
        {"\\x4", "\\x4"},
        {"\\x4g", "\\x4g"},
        {"\\101\\000z", std::string("A\0z", 3)},
        {"\\400", std::string("\0", 1)},  // low 8 bits
        {"\\18", "\\18"},
        {"\\12", "\\12"},
        {"\\cx\\cX\\c", "\x18\\cX\\c"},
        {"\\\\n", "\\\\n"},
        {"\\\\\\n", "\\\\\n"},
        {"a\\", "a\\"},
        {"\\", "\\"},
        {"\\q", "\\q"},
    };
    for (const Case& c : cases) {
        // No case here gets longer by translation, so the input size plus one is enough room.
        std::vector<u8> out(c.in.size() + 1);
        size_t n = RegexTranslateEscapes(reinterpret_cast<const u8*>(c.in.data()), c.in.size(), out.data());
        // Built from the returned length, because a translated \000 puts a zero byte into the
        // result.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), c.out) << c.in;
    }
}

// A share of 0 means that the share is not compared; the count and canBeEmpty are checked for
// every case.
struct StartCase {
    u32 syntax;
    const char* pattern;
    u32 flags;
    int count;
    int share;
    bool canBeEmpty;
};

TEST(RegexStartTable, CountsShareAndEmptiness) {
    // Weights as the filter library's cost figures expect them, typed in
    // independently of the engine's table.
    std::map<int, int> w = {{9, 64}, {10, 33}, {13, 32}, {27, 1}, {32, 255}, {95, 4},
                            {123, 1}, {125, 1}, {126, 1}, {207, 1}, {228, 1}, {252, 1}};
    // Sets the weights of consecutive byte values from first on. Values that neither the map nor a
    // run names, such as 124, have weight 0.
    auto run = [&](int first, std::vector<int> v) {
        for (size_t i = 0; i < v.size(); ++i) w[first + static_cast<int>(i)] = v[i];
    };
    run(33, {4, 33, 4, 3, 1, 3, 2, 2, 1, 2, 1, 10, 19, 23, 35});
    run(48, {27, 16, 12, 8, 6, 7, 7, 5, 7, 7});
    run(58, {15, 8, 35, 28, 35, 1, 1});
    run(65, {10, 6, 6, 9, 8, 8, 4, 5, 7, 1, 2, 6, 7, 9, 8, 6, 1, 6, 9, 14, 2, 4, 3, 1, 2, 1});
    run(97, {68, 21, 36, 38, 114, 25, 27, 35, 70, 2, 8, 51, 29, 66, 60, 29, 1, 68, 58, 88, 24, 9, 19, 7, 11, 7});
    int total = 0;
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(RegexStartWeight(static_cast<u8>(b)), w.count(b) ? w[b] : 0) << b;
        total += RegexStartWeight(static_cast<u8>(b));
    }
    // Guards the typed-in weights and the engine's table together; the "." case below also uses
    // this total.
    EXPECT_EQ(total, 1879);
    auto share = [&](std::initializer_list<int> bytes) {
        int s = 0;
        for (int b : bytes) s += w.count(b) ? w[b] : 0;
        // Integer division at each step, in the engine's order. For "e" it is 114 * 100 = 11400, /
        // 8 = 1425, / 235 = 6. Even the full total of 1879 gives only 99, so 100 is left for a
        // pattern without a start table.
        return s * 100 / 8 / 235;
    };

    // The count is the number of bytes a match can begin with. In "a?b" the a may be missing, so b
    // counts too, while "a{2,3}b" can only begin with a. [^\d] leaves out ten digits and the line
    // feed: 256 - 11 = 245. With case ignored "abc" has two start bytes, since the table is asked
    // with unfolded text. Patterns that consume nothing have no start byte and can be empty.
    const StartCase cases[] = {
        {PERL, "abc", 0, 1, share({'a'}), false},
        {PERL, "abc", 2, 2, share({'a', 'A'}), false},
        {PERL, "e", 0, 1, 6, false},
        {PERL, ".", 0, 256, 99, false},
        {GREP, ".", 0, 255, (1879 - 33) * 100 / 8 / 235, false},
        {EGREP, "(a*)\\1", 0, 1, share({'a'}), true},
        {PERL, "a*", 0, 1, share({'a'}), true},
        {PERL, "a+", 0, 1, share({'a'}), false},
        {PERL, "a?b", 0, 2, share({'a', 'b'}), false},
        {PERL, "a|b|^c", 0, 3, share({'a', 'b', 'c'}), false},
        {PERL, "(a|)x", 0, 2, share({'a', 'x'}), false},
        {PERL, "(x|y)*z", 0, 3, share({'x', 'y', 'z'}), false},
        {PERL, "a{0,3}b", 0, 2, share({'a', 'b'}), false},
        {PERL, "a{2,3}b", 0, 1, share({'a'}), false},
        {PERL, "a{0}b", 0, 1, share({'b'}), false},
        {PERL, "[0-9]", 0, 10, share({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}), false},
        {PERL, "[^\\d]", 0, 245, 0, false},
        {PERL, "\\w", 0, 63, 0, false},
        {PERL, "\\<", 0, 0, 0, true},
        {PERL, "", 0, 0, 0, true},
        {PERL, "x$|", 0, 1, share({'x'}), true},
    };
    for (const StartCase& c : cases) {
        Compiled re(c.pattern, c.syntax, c.flags);
        ASSERT_EQ(re.rc, 0) << c.pattern;
        EXPECT_TRUE(re.re.startTableComplete) << c.pattern;
        EXPECT_EQ(RegexStartByteCount(&re.re), c.count) << c.pattern;
        if (c.share) {
            EXPECT_EQ(RegexStartShare(&re.re), c.share) << c.pattern;
        }
        EXPECT_EQ(re.re.canBeEmpty, c.canBeEmpty) << c.pattern;
    }
}

// The empty groups consume nothing, so the walk has to pass all 2000 of them to reach q, the one
// possible first byte. Since q is required, the pattern as a whole cannot be empty.
TEST(RegexStartTable, ManyOptionalGroupsWalkOnce) {
    // Each optional group doubles the paths through the program; the walk
    // must still visit every place once, not 2^n times.
    std::string pattern;
    for (int i = 0; i < 2000; ++i) pattern += "()?";
    pattern += "q";
    Compiled re(pattern, PERL);
    ASSERT_EQ(re.rc, 0);
    EXPECT_EQ(RegexStartByteCount(&re.re), 1);
    EXPECT_TRUE(re.re.startTable[static_cast<u8>('q')]);
    EXPECT_FALSE(re.re.canBeEmpty);
}

// The seed is fixed and the generator is used without library distributions, so the same 20000
// patterns come up on each run and platform. An additional rng call, or a change to the alphabet
// or the syntax list, changes the patterns that follow.
TEST(RegexCompile, RandomPatternsGiveWellFormedPrograms) {
    const u32 syntaxes[] = {PERL, GREP, EGREP, PEGREP, AWK, GAWK, PAWK, 0, RE_CONTEXT_INVALID_OPS | EGREP,
                            RE_LIMITED_OPS | RE_NO_POSIX_BACKTRACKING | GREP};
    const char alphabet[] = "ab\\()[]{}|*+?^$.-:,0129dswDSW<>`'\n/ixc";
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        std::string pattern;
        size_t len = rng() % 24;
        // The size of the array less one leaves out its terminating zero.
        for (size_t k = 0; k < len; ++k) pattern += alphabet[rng() % (sizeof alphabet - 1)];
        u32 syntax = syntaxes[rng() % (sizeof syntaxes / sizeof syntaxes[0])];
        // Covers each combination of the four low flag bits, including the one that suppresses the
        // start table.
        u32 flags = rng() % 16;
        Compiled re(pattern, syntax, flags);
        ASSERT_GE(re.rc, 0);
        // 16 is the last code with a message, so any higher result would be an error without a
        // text.
        ASSERT_LE(re.rc, 16);
        if (re.rc != 0) {
            ASSERT_EQ(re.re.program, nullptr);
            continue;
        }
        // Disassemble reports failures without knowing the pattern; the trace adds it to each of
        // them.
        SCOPED_TRACE(pattern);
        Disassemble(re.re);  // fails the test on a malformed program
        if (!(flags & REGEX_COMPILE_NO_START_TABLE)) {
            ASSERT_TRUE(re.re.startTableComplete);
        }
    }
}

}  // namespace
