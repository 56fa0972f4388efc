/*
 * Translates a regular expression, byte by byte, into the program that the matcher runs. Compile
 * reads the pattern through m_p and hands each byte to CompileByte, whose helpers append
 * operations at m_b, the end of the program. Operators that follow their operand, such as
 * repetition and alternation, insert operations in front of code already written, at m_laststart
 * or m_begalt. Jumps are relative, so code that moves as a block stays valid, but saved positions
 * inside it do not. Open groups keep the outer state on a stack until they close, and nonzero
 * results are errors that end the compilation.
 */
#include "codecs/regex/RegexCompiler.h"

#include <stdlib.h>
#include <string.h>

#include "codecs/regex/RegexSyntax.h"
#include "codecs/regex/RegexTables.h"

namespace {

constexpr u32 kInitialGroupStack = 32;

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

CRegexCompiler::CRegexCompiler(RegexPattern* re, const u8* pattern, size_t len, u32 syntax)
    : m_re(re), m_pat(pattern), m_len(len), m_syntax(syntax), m_fold(re->foldTable) {}

CRegexCompiler::~CRegexCompiler() {
    free(m_stack);
}

// Gives -1 past the end, which equals no byte value, so callers can look ahead without checking
// the length first.
int CRegexCompiler::At(size_t i) const {
    return i < m_len ? m_pat[i] : -1;
}

u8 CRegexCompiler::Fold(u8 c) const {
    return m_fold ? m_fold[c] : c;
}

// Consumes a byte without folding it; -1 means the pattern has ended, and m_p then stays where it
// is.
int CRegexCompiler::Next() {
    return m_p < m_len ? m_pat[m_p++] : -1;
}

// ---- program buffer ------------------------------------------------------

int CRegexCompiler::Reserve(u32 n) {
    // The sum is taken in 64 bits so that it cannot wrap. The buffer doubles until n more bytes
    // fit, capped at REGEX_PROGRAM_MAX; needing more than a buffer of that size is an error.
    while (static_cast<u64>(m_b) + n > m_re->allocated) {
        if (m_re->allocated >= REGEX_PROGRAM_MAX)
            return REGEX_ERR_TOO_BIG;
        u32 size = m_re->allocated ? m_re->allocated * 2 : REGEX_PROGRAM_INITIAL;
        if (size > REGEX_PROGRAM_MAX)
            size = REGEX_PROGRAM_MAX;
        // On failure the old buffer is still valid and stays with m_re, so the pointer is replaced
        // only after success. Growth may move the program: pointers into it taken before a Reserve
        // must not be used afterwards, which is why positions are kept as offsets.
        u8* grown = static_cast<u8*>(realloc(m_re->program, size));
        if (!grown)
            return REGEX_ERR_MEMORY;
        m_re->program = grown;
        m_re->allocated = size;
    }
    return 0;
}

int CRegexCompiler::Push(u8 byte) {
    if (int rc = Reserve(1))
        return rc;
    m_re->program[m_b++] = byte;
    return 0;
}

// A jump that cannot be expressed in 16 bits makes the whole program too big:
// a wrapped offset would send the matcher somewhere else.
int CRegexCompiler::StoreNumber(u32 at, int n) {
    if (!RegexFitsNumber(n))
        return REGEX_ERR_TOO_BIG;
    RegexPutNumber(m_re->program + at, n);
    return 0;
}

// Writes over three bytes that the caller has already reserved and does not move m_b. The offset
// counts from the end of the operation: a jump at 10 to position 20 stores 20 - 10 - 3 = 7, and a
// backward jump stores a negative number.
int CRegexCompiler::StoreJump(RegexOp op, u32 loc, int to) {
    m_re->program[loc] = static_cast<u8>(op);
    return StoreNumber(loc + 1, to - static_cast<int>(loc) - 3);
}

// Five bytes in all: the operation, the offset and a counter. The offset still counts from the end
// of the first three bytes, not of all five.
int CRegexCompiler::StoreJump2(RegexOp op, u32 loc, int to, int arg) {
    if (int rc = StoreJump(op, loc, to))
        return rc;
    return StoreNumber(loc + 3, arg);
}

// Opens three bytes at loc (everything from loc on moves up) and puts the
// operation there; the end of the program grows by three.
int CRegexCompiler::InsertOp1(RegexOp op, u32 loc, int arg) {
    if (int rc = Reserve(3))
        return rc;
    memmove(m_re->program + loc + 3, m_re->program + loc, m_b - loc);
    m_b += 3;
    m_re->program[loc] = static_cast<u8>(op);
    return StoreNumber(loc + 1, arg);
}

// As InsertOp1, but opens five bytes for two numbers. The arguments are stored as given, so a jump
// offset must already be relative.
int CRegexCompiler::InsertOp2(RegexOp op, u32 loc, int arg1, int arg2) {
    if (int rc = Reserve(5))
        return rc;
    memmove(m_re->program + loc + 5, m_re->program + loc, m_b - loc);
    m_b += 5;
    m_re->program[loc] = static_cast<u8>(op);
    if (int rc = StoreNumber(loc + 1, arg1))
        return rc;
    return StoreNumber(loc + 3, arg2);
}

// ---- driver --------------------------------------------------------------

int CRegexCompiler::Compile() {
    m_re->syntax = m_syntax;
    m_re->used = 0;
    m_re->groups = 0;
    // Even an empty pattern gets a program buffer this way.
    if (int rc = Reserve(1))
        return rc;
    m_stack = static_cast<OpenGroup*>(malloc(kInitialGroupStack * sizeof(OpenGroup)));
    if (!m_stack)
        return REGEX_ERR_MEMORY;
    m_stackSize = kInitialGroupStack;

    while (m_p < m_len) {
        // Operators are recognized after folding, so the fold table has a say in which case of
        // CompileByte a byte reaches.
        u8 c = Fold(m_pat[m_p++]);
        if (int rc = CompileByte(c))
            return rc;
    }

    // The last alternative at the top level has no closing operator, so the jump that ends the one
    // before it is filled in here, to the end of the program. This comes before the succeed below,
    // so the jump lands on that operation when there is one.
    if (m_fixupAlt >= 0)
        if (int rc = StoreJump(RegexOp::jump_past_alt, static_cast<u32>(m_fixupAlt), static_cast<int>(m_b)))
            return rc;
    // Groups still on the stack were opened but never closed.
    if (m_stackUsed != 0)
        return REGEX_ERR_PAREN;
    if (m_syntax & RE_NO_POSIX_BACKTRACKING)
        if (int rc = PushOp(RegexOp::succeed))
            return rc;
    // Set only on success: after an error both fields keep the zeros from the start of Compile.
    m_re->used = m_b;
    m_re->groups = m_regnum;
    return 0;
}

int CRegexCompiler::CompileByte(u8 c) {
    switch (c) {
    case '^':
        // The order of the tests matters: m_p == 1 means ^ is the first byte, and AtBeglineLoc
        // looks at the byte before it, which must exist.
        if (m_p == 1 || (m_syntax & RE_CONTEXT_INDEP_ANCHORS) || AtBeglineLoc())
            return PushOp(RegexOp::begline);
        return NormalChar(c);
    case '$':
        if (m_p == m_len || (m_syntax & RE_CONTEXT_INDEP_ANCHORS) || AtEndlineLoc())
            return PushOp(RegexOp::endline);
        return NormalChar(c);
    case '+':
    case '?':
        if (m_syntax & (RE_BK_PLUS_QM | RE_LIMITED_OPS))
            return NormalChar(c);
        return Repeat(c);
    case '*':
        return Repeat(c);
    case '.':
        // Records where this operation starts, before it is written, so that a following
        // repetition can wrap it. The anchors above leave m_laststart alone.
        m_laststart = static_cast<i32>(m_b);
        return PushOp(RegexOp::anychar);
    case '[':
        return Bracket();
    case '(':
        return (m_syntax & RE_NO_BK_PARENS) ? OpenGroupOp() : NormalChar(c);
    case ')':
        return (m_syntax & RE_NO_BK_PARENS) ? CloseGroupOp(c) : NormalChar(c);
    case '\n':
        return (m_syntax & RE_NEWLINE_ALT) ? Alternation(c) : NormalChar(c);
    case '|':
        return (m_syntax & RE_NO_BK_VBAR) ? Alternation(c) : NormalChar(c);
    case '{':
        if ((m_syntax & RE_INTERVALS) && (m_syntax & RE_NO_BK_BRACES))
            return Interval();
        return NormalChar(c);
    case '\\':
        return CompileBackslash();
    default:
        return NormalChar(c);
    }
}

// The byte after a backslash is read unfolded, so that \B and \b, \D and \d
// stay apart; it is folded only where it ends up as a literal.
int CRegexCompiler::CompileBackslash() {
    int next = Next();
    if (next < 0)
        return REGEX_ERR_TRAILING_ESCAPE;
    u8 c = static_cast<u8>(next);
    bool gnuOps = !(m_syntax & RE_NO_GNU_OPS);
    switch (c) {
    case '(':
        if (!(m_syntax & RE_NO_BK_PARENS))
            return OpenGroupOp();
        break;
    case ')':
        // With no group open, the syntax may make this parenthesis an ordinary character; it then
        // falls to NormalChar below.
        if (!(m_syntax & RE_NO_BK_PARENS) && !(m_stackUsed == 0 && (m_syntax & RE_UNMATCHED_RIGHT_PAREN_ORD)))
            return CloseGroupOp(c);
        break;
    case '|':
        if (!(m_syntax & (RE_LIMITED_OPS | RE_NO_BK_VBAR)))
            return Alternation(c);
        break;
    case '{':
        // A pattern that is exactly \{ is the literal brace.
        if ((m_syntax & RE_INTERVALS) && !(m_syntax & RE_NO_BK_BRACES) && !(m_p == 2 && m_len == 2))
            return Interval();
        break;
    case 'w':
    case 'W':
        if (gnuOps) {
            m_laststart = static_cast<i32>(m_b);
            return PushOp(c == 'w' ? RegexOp::wordchar : RegexOp::notwordchar);
        }
        break;
    case '<':
        if (gnuOps) return PushOp(RegexOp::wordbeg);
        break;
    case '>':
        if (gnuOps) return PushOp(RegexOp::wordend);
        break;
    case 'b':
        if (gnuOps) return PushOp(RegexOp::wordbound);
        break;
    case 'B':
        if (gnuOps) return PushOp(RegexOp::notwordbound);
        break;
    case '`':
        if (gnuOps) return PushOp(RegexOp::begbuf);
        break;
    case '\'':
        if (gnuOps) return PushOp(RegexOp::endbuf);
        break;
    case 'd':
    case 's':
        return EmitSet(RegexOp::charset, RegexPerlClassMap(c));
    case 'D':
    case 'S':
        // The negated classes reuse the map of their lower-case letter under charset_not: 'D'
        // becomes 'd'.
        return EmitSet(RegexOp::charset_not, RegexPerlClassMap(static_cast<u8>(c - 'A' + 'a')));
    case '1': case '2': case '3': case '4': case '5':
    case '6': case '7': case '8': case '9': {
        if (m_syntax & RE_NO_BK_REFS)
            break;
        u32 group = static_cast<u32>(c - '0');
        // m_regnum counts the groups opened so far, so a reference can only point backwards:
        // "\1(a)" is an error, "(a)\1" is not.
        if (group > m_regnum)
            return REGEX_ERR_BACK_REFERENCE;
        if (GroupIsOpen(group))  // a group cannot refer to itself: literal digit
            break;
        m_laststart = static_cast<i32>(m_b);
        if (int rc = PushOp(RegexOp::duplicate))
            return rc;
        return Push(static_cast<u8>(group));
    }
    case '+':
    case '?':
        // In this syntax the escaped forms are the operators, and CompileByte takes the bare + and
        // ? as literals.
        if (m_syntax & RE_BK_PLUS_QM)
            return Repeat(c);
        break;
    default:
        break;
    }
    return NormalChar(Fold(c));
}

// Scans the stack of open groups; in "(a\1)" group 1 is still on it when the reference is read.
bool CRegexCompiler::GroupIsOpen(u32 regnum) const {
    for (u32 i = 0; i < m_stackUsed; ++i)
        if (m_stack[i].regnum == regnum)
            return true;
    return false;
}

// ^ after an open-group or alternation operator as the syntax spells them.
bool CRegexCompiler::AtBeglineLoc() const {
    // m_p is already past the ^, so the byte before it is two back. Needs m_p of at least 2, which
    // CompileByte's first test guarantees.
    size_t prev = m_p - 2;
    bool prevPrevBackslash = prev > 0 && m_pat[prev - 1] == '\\';
    u8 pc = m_pat[prev];
    return (pc == '(' && ((m_syntax & RE_NO_BK_PARENS) || prevPrevBackslash)) ||
           (pc == '|' && ((m_syntax & RE_NO_BK_VBAR) || prevPrevBackslash));
}

// $ before a close-group or alternation operator as the syntax spells them.
bool CRegexCompiler::AtEndlineLoc() const {
    // m_p is already past the $, so this is the byte after it. At the end of the pattern both
    // values may be -1, which matches none of the operators.
    int next = At(m_p);
    int nextNext = At(m_p + 1);
    bool backslash = next == '\\';
    return ((m_syntax & RE_NO_BK_PARENS) ? next == ')' : (backslash && nextNext == ')')) ||
           ((m_syntax & RE_NO_BK_VBAR) ? next == '|' : (backslash && nextNext == '|'));
}

// ---- literals ------------------------------------------------------------

int CRegexCompiler::NormalChar(u8 c) {
    int n0 = At(m_p);
    int n1 = At(m_p + 1);
    // A repetition applies to one byte only, so a byte followed by one starts
    // its own run.
    bool repeatNext = n0 == '*' || n0 == '^' ||
                      ((m_syntax & RE_BK_PLUS_QM) ? (n0 == '\\' && (n1 == '+' || n1 == '?'))
                                                  : (n0 == '+' || n0 == '?')) ||
                      ((m_syntax & RE_INTERVALS) &&
                       ((m_syntax & RE_NO_BK_BRACES) ? n0 == '{' : (n0 == '\\' && n1 == '{')));
    const u8* prog = m_re->program;
    // A run is exactn, a count byte, then the bytes, and can grow only while it ends the program:
    // with the count at 1 and one byte stored, 1 + 1 + 1 must equal m_b, 3. The count is one byte,
    // hence the limit of 255. In "abc*" a and b share a run, while c starts its own, so the star
    // wraps c alone.
    if (m_pendingExact < 0 || static_cast<u32>(m_pendingExact) + prog[m_pendingExact] + 1 != m_b ||
        prog[m_pendingExact] == 255 || repeatNext) {
        m_laststart = static_cast<i32>(m_b);
        if (int rc = PushOp(RegexOp::exactn))
            return rc;
        if (int rc = Push(0))
            return rc;
        m_pendingExact = static_cast<i32>(m_b - 1);
    }
    if (int rc = Push(c))
        return rc;
    // Counted only after the byte is stored, and through m_re->program again, because Push may
    // have moved the buffer.
    m_re->program[m_pendingExact]++;
    return 0;
}

// ---- repetition ----------------------------------------------------------

int CRegexCompiler::Repeat(u8 c) {
    // There is nothing to repeat, as at the start of a group or an alternative. Depending on the
    // syntax this is an error, a literal character, or an operator that is read and then dropped.
    if (m_laststart < 0) {
        if (m_syntax & RE_CONTEXT_INVALID_OPS)
            return REGEX_ERR_REPEAT;
        if (!(m_syntax & RE_CONTEXT_INDEP_OPS))
            return NormalChar(c);
    }

    // A sequence of repetition operators collapses into one.
    bool zeroOk = false;
    bool manyOk = false;
    for (;;) {
        // Each operator widens what is allowed: anything but + permits zero passes, anything but ?
        // permits many. So "a+?" ends up the same as "a*".
        zeroOk |= c != '+';
        manyOk |= c != '?';
        if (m_p == m_len)
            break;
        c = Fold(m_pat[m_p++]);
        if (c == '*' || (!(m_syntax & RE_BK_PLUS_QM) && (c == '+' || c == '?')))
            continue;
        if ((m_syntax & RE_BK_PLUS_QM) && c == '\\') {
            int c1 = Next();
            if (c1 < 0)
                return REGEX_ERR_TRAILING_ESCAPE;
            if (c1 != '+' && c1 != '?') {
                // The backslash begins something else, so both it and the byte after it are put
                // back for CompileByte.
                m_p -= 2;
                break;
            }
            c = static_cast<u8>(c1);
            continue;
        }
        m_p--;
        break;
    }

    // A repetition of nothing is nothing.
    if (m_laststart < 0)
        return 0;
    u32 laststart = static_cast<u32>(m_laststart);

    bool keepString = false;
    if (manyOk) {
        // StoreJump writes at m_b without reserving, so the room is made first.
        if (int rc = Reserve(3))
            return rc;
        // In ".*\n" the loop jumps straight back to the dot and resumes with
        // the subject position kept, so it leaves one failure point only.
        if (m_p >= 2 && Fold(m_pat[m_p - 2]) == '.' && zeroOk && At(m_p) >= 0 && Fold(m_pat[m_p]) == '\n' &&
            !(m_syntax & RE_DOT_NEWLINE)) {
            // The insertion below moves this jump up by three but not its offset, so it lands at
            // laststart + 3, on the body and past the failure operation.
            if (int rc = StoreJump(RegexOp::jump, m_b, static_cast<int>(laststart)))
                return rc;
            keepString = true;
        } else if (int rc = StoreJump(RegexOp::maybe_pop_jump, m_b, static_cast<int>(laststart) - 3)) {
            return rc;
        }
        m_b += 3;
    }

    // Inserted in front of the body, with the end of the loop, after the three-byte shift, as its
    // target. For "a*" the result is on_failure_jump at 0 leading to 9, exactn at 3 and
    // maybe_pop_jump at 6. The latter was stored with target laststart - 3 so that after the shift
    // it leads back to 0.
    if (int rc = InsertJump(keepString ? RegexOp::on_failure_keep_string_jump : RegexOp::on_failure_jump, laststart,
                            static_cast<int>(m_b) + 3))
        return rc;
    // The insertion has moved the last run, so its saved count position is stale and the next
    // literal must start a new run.
    m_pendingExact = -1;

    // At least one pass: skip the loop test the first time through.
    if (!zeroOk)
        if (int rc = InsertJump(RegexOp::dummy_failure_jump, laststart, static_cast<int>(laststart) + 6))
            return rc;
    return 0;
}

// Reads digits into num, which the caller presets to -1 so that "no digits" can be told from 0.
// The first byte that is not a digit is consumed too and left in c. If the pattern ends first, c
// holds the last digit, or keeps its old value when nothing was read.
void CRegexCompiler::GetNumber(int* num, int* c) {
    if (m_p >= m_len)
        return;
    *c = Fold(m_pat[m_p++]);
    while (IsDigit(*c)) {
        if (*num < 0)
            *num = 0;
        if (*num <= REGEX_DUP_MAX)  // saturates: any value above the limit is invalid
            *num = *num * 10 + (*c - '0');
        if (m_p >= m_len)
            break;
        *c = Fold(m_pat[m_p++]);
    }
}

// Gives up on reading an interval: goes back to the brace and compiles it as a literal. The bytes
// after it are then read again as ordinary pattern text.
int CRegexCompiler::UnfetchInterval(size_t begInterval) {
    m_p = begInterval;
    u8 c = Fold(m_pat[m_p++]);
    return NormalChar(c);
}

// Called with the opener consumed ({ or \{).
int CRegexCompiler::Interval() {
    size_t begInterval = m_p - 1;
    bool noBk = (m_syntax & RE_NO_BK_BRACES) != 0;
    if (m_p == m_len)
        return noBk ? UnfetchInterval(begInterval) : REGEX_ERR_BRACE;

    int lower = -1;
    int upper = -1;
    int c = 0;
    GetNumber(&lower, &c);
    if (c == ',') {
        GetNumber(&upper, &c);
        // "{2,}" has no upper number and gets the largest allowed one.
        if (upper < 0)
            upper = REGEX_DUP_MAX;
    } else {
        // "{3}" means exactly three. With no digits at all both bounds stay -1 and the check below
        // rejects them.
        upper = lower;
    }
    if (lower < 0 || upper > REGEX_DUP_MAX || lower > upper)
        return noBk ? UnfetchInterval(begInterval) : REGEX_ERR_INTERVAL;
    if (!noBk) {
        if (c != '\\')
            return REGEX_ERR_BRACE;
        int next = Next();
        if (next < 0)
            return REGEX_ERR_PREMATURE_END;
        c = Fold(static_cast<u8>(next));
    }
    if (c != '}')
        return noBk ? UnfetchInterval(begInterval) : REGEX_ERR_INTERVAL;

    if (m_laststart < 0) {
        if (m_syntax & RE_CONTEXT_INVALID_OPS)
            return REGEX_ERR_REPEAT;
        if (!(m_syntax & RE_CONTEXT_INDEP_OPS))
            return UnfetchInterval(begInterval);
        // Nothing precedes the interval but the syntax accepts that, so the operations wrap an
        // empty body at the end of the program.
        m_laststart = static_cast<i32>(m_b);
    }
    u32 laststart = static_cast<u32>(m_laststart);
    int ls = static_cast<int>(laststart);

    if (upper == 0) {
        // Zero repetitions: a jump over the body, which stays in the program but is not run.
        if (int rc = InsertJump(RegexOp::jump, laststart, static_cast<int>(m_b) + 3))
            return rc;
    } else {
        // set_number_at <jump_n count> <upper - 1>   (only for upper > 1)
        // set_number_at <succeed_n count> <lower>
        // succeed_n <past the loop> <lower>
        //   body
        // jump_n <succeed_n> <upper - 1>             (only for upper > 1)
        int more = upper > 1 ? 5 : 0;
        // The end of the loop as seen once succeed_n (5 bytes) is in front of the body and jump_n,
        // if needed, behind it. For "a{2,3}" with the body at 0 to 2 this is 3 + 5 + 5 = 13.
        int succeedTarget = static_cast<int>(m_b) + 5 + more;
        if (int rc = InsertOp2(RegexOp::succeed_n, laststart, succeedTarget - ls - 3, lower))
            return rc;
        // The stored offset 5 counts from the end of the first three bytes, so from ls it reaches
        // ls + 8, the count of the succeed_n that now starts at ls + 5.
        if (int rc = InsertOp2(RegexOp::set_number_at, laststart, 5, lower))
            return rc;
        if (upper > 1) {
            if (int rc = Reserve(5))
                return rc;
            // The set_number_at just inserted has pushed succeed_n to ls + 5, so that is where the
            // loop returns.
            if (int rc = StoreJump2(RegexOp::jump_n, m_b, ls + 5, upper - 1))
                return rc;
            m_b += 5;
            // Its offset points at the jump_n count once this is inserted.
            if (int rc = InsertOp2(RegexOp::set_number_at, laststart, static_cast<int>(m_b) - ls, upper - 1))
                return rc;
        }
    }
    m_pendingExact = -1;
    return 0;
}

// ---- groups and alternation ----------------------------------------------

int CRegexCompiler::OpenGroupOp() {
    m_regnum++;
    if (m_stackUsed == m_stackSize) {
        OpenGroup* grown = static_cast<OpenGroup*>(realloc(m_stack, 2 * m_stackSize * sizeof(OpenGroup)));
        if (!grown)
            return REGEX_ERR_MEMORY;
        m_stack = grown;
        m_stackSize *= 2;
    }
    OpenGroup& g = m_stack[m_stackUsed];
    // The state of the enclosing alternative is saved here and restored by CloseGroupOp. laststart
    // is the position before start_memory, so a repetition after the group wraps all of it.
    g.begalt = m_begalt;
    g.fixupAlt = m_fixupAlt;
    g.laststart = m_b;
    g.regnum = m_regnum;
    g.innerCount = 0;
    // Groups past 255 count but are never recorded.
    if (m_regnum <= REGEX_MAX_RECORDED_GROUP) {
        // Position of the third byte of start_memory, which CloseGroupOp fills in once the number
        // of inner groups is known. It stays valid because insertions made while the group is open
        // go behind this header.
        g.innerCount = m_b + 2;
        if (int rc = PushOp(RegexOp::start_memory))
            return rc;
        if (int rc = Push(static_cast<u8>(m_regnum)))
            return rc;
        if (int rc = Push(0))
            return rc;
    }
    m_stackUsed++;
    m_fixupAlt = -1;
    m_laststart = -1;
    // Set after start_memory, so that alternation inside the group inserts its failure jumps
    // within it.
    m_begalt = m_b;
    m_pendingExact = -1;
    return 0;
}

int CRegexCompiler::CloseGroupOp(u8 c) {
    if (m_stackUsed == 0) {
        if (m_syntax & RE_UNMATCHED_RIGHT_PAREN_ORD)
            return NormalChar(c);
        return REGEX_ERR_RIGHT_PAREN;
    }
    if (m_fixupAlt >= 0) {
        // A dummy failure point at the end of the last alternative, for a
        // later pop_failure_jump to pop.
        if (int rc = PushOp(RegexOp::push_dummy_failure))
            return rc;
        // The target is m_b - 1, the push_dummy_failure just written, so the earlier alternatives
        // run it too, as the last one does by falling through.
        if (int rc = StoreJump(RegexOp::jump_past_alt, static_cast<u32>(m_fixupAlt), static_cast<int>(m_b) - 1))
            return rc;
    }
    OpenGroup g = m_stack[--m_stackUsed];
    m_begalt = g.begalt;
    m_fixupAlt = g.fixupAlt;
    m_laststart = static_cast<i32>(g.laststart);
    m_pendingExact = -1;
    if (g.regnum <= REGEX_MAX_RECORDED_GROUP) {
        // Only groups up to 255 have registers: count the recorded ones, so
        // that the byte never wraps on patterns with more groups.
        u32 inner = m_regnum - g.regnum;
        if (inner > REGEX_MAX_RECORDED_GROUP - g.regnum)
            inner = REGEX_MAX_RECORDED_GROUP - g.regnum;
        m_re->program[g.innerCount] = static_cast<u8>(inner);
        if (int rc = PushOp(RegexOp::stop_memory))
            return rc;
        if (int rc = Push(static_cast<u8>(g.regnum)))
            return rc;
        return Push(static_cast<u8>(inner));
    }
    return 0;
}

int CRegexCompiler::Alternation(u8 c) {
    if (m_syntax & RE_LIMITED_OPS)
        return NormalChar(c);
    // On failure of the current alternative, try the next one.
    if (int rc = InsertJump(RegexOp::on_failure_jump, m_begalt, static_cast<int>(m_b) + 6))
        return rc;
    m_pendingExact = -1;
    // The previous alternative's closing jump now leads to this one's.
    if (m_fixupAlt >= 0)
        if (int rc = StoreJump(RegexOp::jump_past_alt, static_cast<u32>(m_fixupAlt), static_cast<int>(m_b)))
            return rc;
    m_fixupAlt = static_cast<i32>(m_b);
    if (int rc = Reserve(3))
        return rc;
    // Placeholder for this alternative's closing jump. Its target is known only at the next
    // alternation, the end of the group or the end of the pattern.
    memset(m_re->program + m_b, 0, 3);
    m_b += 3;
    // A repetition cannot reach back across the operator: the new alternative starts with nothing
    // to repeat.
    m_laststart = -1;
    m_begalt = m_b;
    return 0;
}

// ---- bracket expressions -------------------------------------------------

int CRegexCompiler::EmitSet(RegexOp op, const u8* map) {
    // Reserves for a full map, so prog below stays valid while the shorter set is written.
    if (int rc = Reserve(2 + REGEX_MAP_BYTES))
        return rc;
    m_laststart = static_cast<i32>(m_b);
    u32 len = REGEX_MAP_BYTES;
    // Trailing zero bytes are left out and the length byte says how many remain. It may be 0, as
    // for "[z-a]" where the syntax allows empty ranges.
    while (len > 0 && map[len - 1] == 0)
        len--;
    u8* prog = m_re->program;
    prog[m_b++] = static_cast<u8>(op);
    prog[m_b++] = static_cast<u8>(len);
    memcpy(prog + m_b, map, len);
    m_b += len;
    return 0;
}

// Called with m_p on the range's end byte; its start is two bytes back.
int CRegexCompiler::BracketRange(u8* map) {
    if (m_p >= m_len)
        return REGEX_ERR_RANGE;
    // The ends are compared as written and each byte between them is folded separately. The wider
    // type lets the loop end when last is 255, where a byte counter would wrap.
    u32 first = m_pat[m_p - 2];
    u32 last = m_pat[m_p];
    m_p++;
    if (first > last)
        return (m_syntax & RE_NO_EMPTY_RANGES) ? REGEX_ERR_RANGE : 0;
    for (u32 ch = first; ch <= last; ++ch)
        SetBit(map, Fold(static_cast<u8>(ch)));
    return 0;
}

// Called with m_p on the ':' of "[:". A name of up to 6 bytes closed by ":]"
// is a class; otherwise the '[' and ':' are members and reading goes on
// after them.
int CRegexCompiler::BracketClassName(u8* map, bool* isClass) {
    constexpr size_t kMaxName = 6;
    size_t nameStart = m_p + 1;
    // k is the length of the name tried so far, so up to 6 bytes fit the buffer. At gives -1 past
    // the end, which stops the search in an unclosed name.
    for (size_t k = 0; k <= kMaxName; ++k) {
        if (At(nameStart + k) == ':' && At(nameStart + k + 1) == ']') {
            u8 name[kMaxName];
            for (size_t i = 0; i < k; ++i)
                name[i] = Fold(m_pat[nameStart + i]);
            if (!RegexAddNamedClass(name, k, m_fold != nullptr, map))
                return REGEX_ERR_CLASS_NAME;
            m_p = nameStart + k + 2;
            *isClass = true;
            return 0;
        }
        if (At(nameStart + k) < 0)
            break;
    }
    SetBit(map, '[');
    SetBit(map, ':');
    m_p = nameStart;
    *isClass = false;
    return 0;
}

int CRegexCompiler::Bracket() {
    if (m_p == m_len)
        return REGEX_ERR_BRACKET;
    bool negate = At(m_p) == '^';
    if (negate)
        m_p++;
    // Taken after the optional ^, so a leading ']' is a member in "[]a]" as well as in "[^]a]".
    size_t firstMember = m_p;
    u8 map[REGEX_MAP_BYTES] = {};
    // The negation never matches a line feed when the syntax says so.
    if (negate && (m_syntax & RE_HAT_LISTS_NOT_NEWLINE))
        SetBit(map, '\n');

    bool hadClass = false;  // the last member was a class: a range may not follow
    for (;;) {
        if (m_p == m_len)
            return REGEX_ERR_BRACKET;
        u8 c = Fold(m_pat[m_p++]);
        if ((m_syntax & RE_BACKSLASH_ESCAPE_IN_LISTS) && c == '\\') {
            int c1 = Next();
            if (c1 < 0)
                return REGEX_ERR_TRAILING_ESCAPE;
            const u8* cls = RegexPerlClassMap(static_cast<u8>(c1));
            if (cls) {
                // A class is merged into the map, so members read earlier stay set.
                for (u32 i = 0; i < REGEX_MAP_BYTES; ++i)
                    map[i] = static_cast<u8>(map[i] | cls[i]);
                hadClass = true;
            } else {
                SetBit(map, Fold(static_cast<u8>(c1)));
            }
            continue;
        }
        // A ']' first in the list is a member.
        if (c == ']' && m_p != firstMember + 1)
            break;
        if (hadClass && c == '-' && At(m_p) != ']')
            return REGEX_ERR_RANGE;

        int rc = 0;
        // A hyphen right after the opening "[" or "[^", or right before "]", is no range operator
        // here. "[-a]" and "[a-]" therefore both contain the hyphen itself.
        if (c == '-' && !(m_p >= 2 && m_pat[m_p - 2] == '[') &&
            !(m_p >= 3 && m_pat[m_p - 3] == '[' && m_pat[m_p - 2] == '^') && At(m_p) != ']') {
            rc = BracketRange(map);  // a hyphen after a range: range from the byte before it
        } else if (At(m_p) == '-' && At(m_p + 1) != ']') {
            // Steps over the hyphen so that m_p is on the end byte, as BracketRange expects. A
            // leading hyphen can start a range this way: "[--/]" runs from '-' to '/'.
            m_p++;
            rc = BracketRange(map);
        } else if ((m_syntax & RE_CHAR_CLASSES) && c == '[' && At(m_p) == ':') {
            rc = BracketClassName(map, &hadClass);
        } else {
            hadClass = false;
            SetBit(map, c);
        }
        if (rc)
            return rc;
    }
    return EmitSet(negate ? RegexOp::charset_not : RegexOp::charset, map);
}
