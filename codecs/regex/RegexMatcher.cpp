#include "codecs/regex/RegexMatcher.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/regex/RegexSyntax.h"
#include "codecs/regex/RegexTables.h"

namespace {

using Word = intptr_t;

constexpr Word kUnset = -1;              // register not set / no position
constexpr u32 kNoHighest = 256;          // no active register
constexpr u32 kNoLowest = kNoHighest + 1;
constexpr size_t kFailInitialEntries = 256;
// Top word of a counter-restore entry on the failure stack (the top word of
// a failure point is a subject position or kUnset, never this). The word
// below it holds the program offset << 16 | the counter's old 16 bits.
constexpr Word kCounterMark = -3;

// Status word of a register.
constexpr Word kNullMask = 3;     // can match empty: 0 no, 1 yes, 3 not yet known
constexpr Word kNullUnknown = 3;
constexpr Word kActive = 4;
constexpr Word kMatched = 8;      // matched something on this pass
constexpr Word kEverMatched = 16;

// Makes sure a buffer holds at least `bytes`; a short one is replaced.
bool EnsureExact(RegexScratchBuffer* buf, size_t bytes) {
    if (buf->capacity >= bytes)
        return true;
    free(buf->data);
    buf->data = static_cast<u8*>(malloc(bytes));
    buf->capacity = buf->data ? bytes : 0;
    buf->used = 0;
    return buf->data != nullptr;
}

class CRegexMatcher {
public:
    CRegexMatcher(const RegexPattern* re, RegexScratch* scratch, const u8* subject, int length, int start,
                  int longestEnd)
        : m_re(re), m_scratch(scratch), m_s(subject), m_len(length), m_start(start), m_longest(longestEnd),
          m_fold(re->foldTable),
          m_words(RegexWordTable()), m_numRegs(static_cast<u32>(re->groups) + 1), m_steps(scratch->stepsLeft) {}

    int Run(RegexRegisters* regs, bool firstAttempt);

    // Hands the change log and the remaining step budget back to the
    // scratch for the next attempt.
    void Save() {
        if (m_log)
            m_scratch->programUndo.used = m_logCount * sizeof(u32);
        if (m_fail)
            m_scratch->failureStack.used = m_failAvail * sizeof(Word);
        m_scratch->stepsLeft = m_steps;
    }

private:
    enum Step { kNext, kFail, kStop };

    bool SetUp(bool firstAttempt);
    bool Reserve(size_t words);
    bool Push(Word pattern, Word string);
    // Entries of a failure point that saves the active registers.
    size_t PointSize() const { return (m_lowest <= m_highest ? m_highest - m_lowest + 1 : 0) * 3 + 4; }
    bool SetCounter(Word at, int n);
    void UnwindCounters();
    size_t NewestPointTop() const;
    void Pop(Word* string, Word* pattern, u32* low, u32* high, Word* starts, Word* ends, Word* info);
    void SetRegsMatched();
    bool IsWord(Word d) const { return d >= 0 && d < m_len && m_words[m_s[d]]; }
    u8 Fold(u8 c) const { return m_fold ? m_fold[c] : c; }
    int Number(Word at) const { return RegexGetNumber(m_prog + at); }
    void SetNumber(Word at, int n) {
        Write(at, static_cast<u8>(n & 0xFF));
        Write(at + 1, static_cast<u8>((n >> 8) & 0xFF));
    }
    void Write(Word at, u8 value);
    bool PrepareProgram(bool firstAttempt);
    bool GroupCanBeEmpty(Word* p);
    bool AltCanBeEmpty(Word p, Word end);
    bool CommonOpCanBeEmpty(Word* p, Word end);
    void DecideMaybePop(Word p);
    bool EmptyIteration(Word p, Word d) const;
    void DropNewest();
    bool PushRun(Word pattern, Word from, Word to);
    Word SingleByteLength(Word b) const;
    Word RunLength(Word b, Word d, Word limit) const;
    Word SimpleLoopExit(Word a) const;
    u8 LoopBack(Word c);
    bool FirstPass(Word z, Word* p, Word* d, Step* step);
    int GreedyRun(Word a, Word exit, Word* p, Word* d);
    int Finish(RegexRegisters* regs, Word d);

    const RegexPattern* m_re;
    RegexScratch* m_scratch;
    const u8* m_s;
    Word m_len;
    Word m_start;
    Word m_longest;  // no match passes this end (-1: not known)
    const u8* m_fold;
    const u8* m_words;
    u32 m_numRegs;
    u8* m_prog = nullptr;
    Word m_pend = 0;
    u32* m_log = nullptr;      // offsets of the program bytes this attempt changed
    u8* m_dirty = nullptr;     // one flag per program byte: already in m_log
    size_t m_logCount = 0;
    u64 m_steps = 0;           // operations left in the search's step budget

    Word* m_regStart = nullptr;
    Word* m_regEnd = nullptr;
    Word* m_oldStart = nullptr;
    Word* m_oldEnd = nullptr;
    Word* m_bestStart = nullptr;
    Word* m_bestEnd = nullptr;
    Word* m_info = nullptr;
    Word* m_dummy = nullptr;
    Word* m_infoDummy = nullptr;

    Word* m_fail = nullptr;
    size_t m_failSize = 0;   // entries in use as the stack's size
    size_t m_failAvail = 0;  // entries pushed
    u32 m_lowest = kNoLowest;
    u32 m_highest = kNoHighest;
    bool m_regsMatchedDone = false;
};

// Records the first change of a program byte in this attempt, so that the
// next attempt puts back only the bytes that changed.
void CRegexMatcher::Write(Word at, u8 value) {
    if (at < 0 || at >= m_pend)
        return;
    if (!m_dirty[at]) {
        m_dirty[at] = 1;
        m_log[m_logCount++] = static_cast<u32>(at);
    }
    m_prog[at] = value;
}

// The first attempt of a search copies the whole program; later attempts
// undo only the bytes the previous one changed (loop counters, stored
// numbers, maybe_pop_jump decisions), so a long subject does not cost one
// program copy per start position.
bool CRegexMatcher::PrepareProgram(bool firstAttempt) {
    const size_t used = m_re->used;
    RegexScratchBuffer& prog = m_scratch->programCopy;
    RegexScratchBuffer& undo = m_scratch->programUndo;
    m_pend = static_cast<Word>(used);
    if (firstAttempt) {
        if (!EnsureExact(&prog, used) || !EnsureExact(&undo, used * (sizeof(u32) + 1)))
            return false;
        if (used > 0) {
            memcpy(prog.data, m_re->program, used);
            memset(undo.data + used * sizeof(u32), 0, used);
        }
        prog.used = used;
        undo.used = 0;
    }
    m_prog = prog.data;
    m_log = reinterpret_cast<u32*>(undo.data);
    m_dirty = undo.data + used * sizeof(u32);
    size_t logged = undo.used / sizeof(u32);
    for (size_t i = 0; i < logged; ++i) {
        u32 at = m_log[i];
        m_prog[at] = m_re->program[at];
        m_dirty[at] = 0;
    }
    m_logCount = 0;
    undo.used = 0;
    return true;
}

bool CRegexMatcher::SetUp(bool firstAttempt) {
    if (!PrepareProgram(firstAttempt))
        return false;

    if (m_re->groups > 0) {
        RegexScratchBuffer& block = m_scratch->registerBlock;
        size_t bytes = 9 * sizeof(Word) * m_numRegs;
        if (firstAttempt && !EnsureExact(&block, bytes))
            return false;
        block.used = bytes;
        Word* base = reinterpret_cast<Word*>(block.data);
        const size_t n = m_numRegs;
        m_regStart = base;
        m_regEnd = base + n;
        m_oldStart = base + 2 * n;
        m_oldEnd = base + 3 * n;
        m_bestStart = base + 4 * n;
        m_bestEnd = base + 5 * n;
        m_info = base + 6 * n;
        m_dummy = base + 7 * n;
        m_infoDummy = base + 8 * n;
        for (u32 r = 1; r < m_numRegs; ++r) {
            m_regStart[r] = m_regEnd[r] = m_oldStart[r] = m_oldEnd[r] = kUnset;
            m_info[r] = kNullUnknown;
        }
    }

    RegexScratchBuffer& fail = m_scratch->failureStack;
    if (fail.capacity < kFailInitialEntries * sizeof(Word) && !EnsureExact(&fail, kFailInitialEntries * sizeof(Word)))
        return false;
    m_fail = reinterpret_cast<Word*>(fail.data);
    m_failSize = kFailInitialEntries;
    m_failAvail = 0;
    fail.used = 0;
    return true;
}

// Makes room for `words` more failure-stack entries; false at the limit or
// when memory runs out.
bool CRegexMatcher::Reserve(size_t need) {
    while (m_failSize - m_failAvail < need) {
        if (m_failSize > REGEX_START_STACK_LIMIT)
            return false;
        size_t size = m_failSize * 2;
        RegexScratchBuffer& buf = m_scratch->failureStack;
        if (buf.capacity < size * sizeof(Word)) {
            u8* grown = static_cast<u8*>(realloc(buf.data, size * sizeof(Word)));
            if (!grown)
                return false;
            buf.data = grown;
            buf.capacity = size * sizeof(Word);
            m_fail = reinterpret_cast<Word*>(grown);
        }
        m_failSize = size;
    }
    return true;
}

// Saves the active registers and the two positions. pattern -1 marks a
// failure point that never resumes; string -1 keeps the subject position.
bool CRegexMatcher::Push(Word pattern, Word string) {
    const size_t size = PointSize();
    if (m_failSize - m_failAvail < size && !Reserve(size))
        return false;
    // Through a local pointer: stores to the stack's words could otherwise
    // change the matcher's own counters as far as the compiler knows.
    Word* w = m_fail + m_failAvail;
    if (size > 4) {
        for (u32 r = m_lowest; r <= m_highest; ++r) {
            *w++ = m_regStart[r];
            *w++ = m_regEnd[r];
            *w++ = m_info[r];
        }
    }
    w[0] = m_lowest;
    w[1] = m_highest;
    w[2] = pattern;
    w[3] = string;
    m_failAvail += size;
    return true;
}

// Sets a loop counter of the program copy. The old value goes onto the
// failure stack first, so that failing back to an earlier failure point
// also puts back the counts that were current there: a counted repeat
// retried from an earlier point must count its passes again from there.
bool CRegexMatcher::SetCounter(Word at, int n) {
    if (at < 0 || at + 1 >= m_pend)
        return true;
    if (m_failAvail > 0) {
        if (!Reserve(2))
            return false;
        m_fail[m_failAvail++] = (at << 16) | static_cast<Word>(m_prog[at] | (m_prog[at + 1] << 8));
        m_fail[m_failAvail++] = kCounterMark;
        }
    SetNumber(at, n);
    return true;
}

// Puts back the counters saved above the newest failure point.
void CRegexMatcher::UnwindCounters() {
    while (m_failAvail >= 2 && m_fail[m_failAvail - 1] == kCounterMark) {
        Word saved = m_fail[m_failAvail - 2];
        m_failAvail -= 2;
        SetNumber(saved >> 16, static_cast<int>(saved & 0xFFFF));
    }
}

// Number of entries up to and including the newest failure point, skipping
// the counter-restore entries above it.
size_t CRegexMatcher::NewestPointTop() const {
    size_t top = m_failAvail;
    while (top >= 2 && m_fail[top - 1] == kCounterMark)
        top -= 2;
    return top;
}

void CRegexMatcher::Pop(Word* string, Word* pattern, u32* low, u32* high, Word* starts, Word* ends, Word* info) {
    UnwindCounters();
    const Word* w = m_fail + m_failAvail;
    Word s = *--w;
    if (s != kUnset)
        *string = s;
    *pattern = *--w;
    const u32 h = static_cast<u32>(*--w);
    const u32 l = static_cast<u32>(*--w);
    if (l <= h) {
        for (u32 r = h + 1; r-- > l;) {
            info[r] = *--w;
            ends[r] = *--w;
            starts[r] = *--w;
        }
    }
    *high = h;
    *low = l;
    m_failAvail = static_cast<size_t>(w - m_fail);
    m_regsMatchedDone = false;
}

void CRegexMatcher::SetRegsMatched() {
    if (m_regsMatchedDone)
        return;
    m_regsMatchedDone = true;
    for (u32 r = m_lowest; r <= m_highest && m_lowest != kNoLowest; ++r)
        m_info[r] |= kMatched | kEverMatched;
}

// Whether the group whose start_memory is at *p can match the empty string;
// on true *p moves past its stop_memory.
bool CRegexMatcher::GroupCanBeEmpty(Word* p) {
    Word p1 = *p + 3;
    while (p1 < m_pend) {
        u8 op = m_prog[p1];
        if (op == static_cast<u8>(RegexOp::on_failure_jump)) {
            p1++;
            int mcnt = Number(p1);
            p1 += 2;
            if (mcnt >= 0) {
                // Alternatives: each but the last starts with an
                // on_failure_jump past its closing jump_past_alt.
                while (p1 + mcnt - 3 >= 0 && p1 + mcnt - 3 < m_pend &&
                       m_prog[p1 + mcnt - 3] == static_cast<u8>(RegexOp::jump_past_alt)) {
                    if (!AltCanBeEmpty(p1, p1 + mcnt - 3))
                        return false;
                    p1 += mcnt;
                    if (p1 >= m_pend || m_prog[p1] != static_cast<u8>(RegexOp::on_failure_jump))
                        break;
                    p1++;
                    mcnt = Number(p1);
                    p1 += 2;
                    if (p1 + mcnt - 3 < 0 || p1 + mcnt - 3 >= m_pend ||
                        m_prog[p1 + mcnt - 3] != static_cast<u8>(RegexOp::jump_past_alt)) {
                        p1 -= 3;
                        break;
                    }
                }
                // The last alternative: its length is the offset just before it.
                mcnt = Number(p1 - 2);
                if (!AltCanBeEmpty(p1, p1 + mcnt))
                    return false;
                p1 += mcnt;
            }
            continue;
        }
        if (op == static_cast<u8>(RegexOp::stop_memory)) {
            *p = p1 + 3;
            return true;
        }
        if (!CommonOpCanBeEmpty(&p1, m_pend))
            return false;
    }
    return false;
}

bool CRegexMatcher::AltCanBeEmpty(Word p, Word end) {
    Word p1 = p;
    while (p1 < end) {
        if (m_prog[p1] == static_cast<u8>(RegexOp::on_failure_jump)) {
            // A loop inside the alternative.
            p1++;
            int mcnt = Number(p1);
            p1 += 2 + mcnt;
            continue;
        }
        if (!CommonOpCanBeEmpty(&p1, end))
            return false;
    }
    return true;
}

bool CRegexMatcher::CommonOpCanBeEmpty(Word* p, Word end) {
    Word p1 = *p;
    switch (static_cast<RegexOp>(m_prog[p1++])) {
    case RegexOp::no_op:
    case RegexOp::begline:
    case RegexOp::endline:
    case RegexOp::begbuf:
    case RegexOp::endbuf:
    case RegexOp::wordbeg:
    case RegexOp::wordend:
    case RegexOp::wordbound:
    case RegexOp::notwordbound:
        break;
    case RegexOp::start_memory: {
        u8 reg = m_prog[p1];
        Word at = p1 - 1;
        bool ret = GroupCanBeEmpty(&at);
        p1 = at;
        // Set here for a group holding a group and a reference to it.
        if ((m_info[reg] & kNullMask) == kNullUnknown)
            m_info[reg] = (m_info[reg] & ~kNullMask) | (ret ? 1 : 0);
        if (!ret)
            return false;
        break;
    }
    case RegexOp::jump: {
        int mcnt = Number(p1);
        p1 += 2;
        if (mcnt < 0)
            return false;
        p1 += mcnt;
        break;
    }
    case RegexOp::succeed_n: {
        if (Number(p1 + 2) != 0)
            return false;
        p1 += 2 + Number(p1);
        break;
    }
    case RegexOp::duplicate:
        if ((m_info[m_prog[p1]] & kNullMask) == 0)
            return false;
        break;
    default:
        return false;
    }
    (void)end;
    *p = p1;
    return true;
}

// p is just past the maybe_pop_jump's offset. Turns it into
// pop_failure_jump when what follows the loop cannot match what the loop
// body begins with, else into a plain jump.
void CRegexMatcher::DecideMaybePop(Word p) {
    int mcnt = Number(p - 2);
    Word p2 = p;
    for (;;) {
        if (p2 + 2 < m_pend && (m_prog[p2] == static_cast<u8>(RegexOp::stop_memory) ||
                                m_prog[p2] == static_cast<u8>(RegexOp::start_memory)))
            p2 += 3;
        else if (p2 + 6 < m_pend && m_prog[p2] == static_cast<u8>(RegexOp::dummy_failure_jump))
            p2 += 6;
        else
            break;
    }
    const u8* p1 = m_prog + p + mcnt;  // the loop's on_failure_jump
    u8 pop = static_cast<u8>(RegexOp::pop_failure_jump);
    u8 bodyOp = p1[3];
    if (p2 == m_pend) {
        Write(p - 3, pop);
    } else if (m_prog[p2] == static_cast<u8>(RegexOp::exactn) ||
               (m_re->newlineAnchors && m_prog[p2] == static_cast<u8>(RegexOp::endline))) {
        u8 c = m_prog[p2] == static_cast<u8>(RegexOp::endline) ? '\n' : m_prog[p2 + 2];
        if (bodyOp == static_cast<u8>(RegexOp::exactn) && p1[5] != c) {
            Write(p - 3, pop);
        } else if (bodyOp == static_cast<u8>(RegexOp::charset) || bodyOp == static_cast<u8>(RegexOp::charset_not)) {
            bool negated = bodyOp == static_cast<u8>(RegexOp::charset_not);
            if (c < p1[4] * 8u && (p1[5 + c / 8] & (1 << (c % 8))))
                negated = !negated;
            if (!negated)
                Write(p - 3, pop);
        }
    } else if (m_prog[p2] == static_cast<u8>(RegexOp::charset)) {
        const u8* set = m_prog + p2;
        if (bodyOp == static_cast<u8>(RegexOp::exactn) &&
            !(set[1] * 8 > p1[5] && (set[2 + p1[5] / 8] & (1 << (p1[5] % 8))))) {
            Write(p - 3, pop);
        } else if (bodyOp == static_cast<u8>(RegexOp::charset_not)) {
            int idx;
            for (idx = 0; idx < set[1]; idx++)
                if (!(set[2 + idx] == 0 || (idx < p1[4] && (set[2 + idx] & ~p1[5 + idx]) == 0)))
                    break;
            if (idx == set[1])
                Write(p - 3, pop);
        } else if (bodyOp == static_cast<u8>(RegexOp::charset)) {
            int idx;
            for (idx = 0; idx < set[1] && idx < p1[4]; idx++)
                if ((set[2 + idx] & p1[5 + idx]) != 0)
                    break;
            if (idx == set[1] || idx == p1[4])
                Write(p - 3, pop);
        }
    }
    if (m_prog[p - 3] != pop)
        Write(p - 3, static_cast<u8>(RegexOp::jump));
}

// p is on the offset of a jump. True when it jumps back to a loop's
// on_failure_jump whose failure point is the newest one and was left at the
// same subject position: the pass through the loop body consumed nothing.
bool CRegexMatcher::EmptyIteration(Word p, Word d) const {
    int mcnt = Number(p);
    if (mcnt >= 0)
        return false;
    Word target = p + 2 + mcnt;
    if (target < 0 || m_prog[target] != static_cast<u8>(RegexOp::on_failure_jump))
        return false;
    Word exit = target + 3 + Number(target + 1);
    size_t top = NewestPointTop();
    return top >= 4 && m_fail[top - 2] == exit && m_fail[top - 1] == d;
}

// Drops the newest failure point, as pop_failure_jump does: its registers
// are not restored. Counter-restore entries above it stay for the older
// failure points, which need the counts of their own time back.
void CRegexMatcher::DropNewest() {
    size_t top = NewestPointTop();
    if (top < 4)
        return;
    u32 low = static_cast<u32>(m_fail[top - 4]);
    u32 high = static_cast<u32>(m_fail[top - 3]);
    size_t size = 4 + (low <= high ? static_cast<size_t>(high - low + 1) * 3 : 0);
    size_t above = m_failAvail - top;
    memmove(m_fail + top - size, m_fail + top, above * sizeof(Word));
    m_failAvail -= size;
    m_regsMatchedDone = false;
}

// Pushes the failure points (pattern, from) .. (pattern, to) that as many
// passes of Push would: all save the same registers.
bool CRegexMatcher::PushRun(Word pattern, Word from, Word to) {
    if (to < from)
        return true;
    const size_t regs = m_lowest <= m_highest ? m_highest - m_lowest + 1 : 0;
    const size_t size = PointSize();
    const size_t count = static_cast<size_t>(to - from) + 1;
    if (!Reserve(size * count))
        return false;
    Word* first = m_fail + m_failAvail;
    Word* w = first;
    for (u32 r = m_lowest; r <= m_highest && regs; ++r) {
        *w++ = m_regStart[r];
        *w++ = m_regEnd[r];
        *w++ = m_info[r];
    }
    *w++ = m_lowest;
    *w++ = m_highest;
    *w++ = pattern;
    *w++ = from;
    for (Word at = from + 1; at <= to; ++at) {
        for (size_t i = 0; i + 1 < size; ++i)
            w[i] = first[i];
        w += size;
        w[-1] = at;
    }
    m_failAvail += size * count;
    return true;
}

// Length of the operation at b when it matches exactly one subject byte and
// has no other effect (a class, one literal byte, any byte, a word byte);
// 0 for any other operation.
Word CRegexMatcher::SingleByteLength(Word b) const {
    switch (static_cast<RegexOp>(m_prog[b])) {
    case RegexOp::exactn:
        return m_prog[b + 1] == 1 ? 3 : 0;
    case RegexOp::charset:
    case RegexOp::charset_not:
        return 2 + m_prog[b + 1];
    case RegexOp::anychar:
    case RegexOp::wordchar:
    case RegexOp::notwordchar:
        return 1;
    default:
        return 0;
    }
}

// How many bytes from d on, short of limit, the single-byte operation at b
// matches one after another.
Word CRegexMatcher::RunLength(Word b, Word d, Word limit) const {
    const Word from = d;
    const u8* s = m_s;
    // Folding maps a byte to itself where no table is given.
    const u8* fold = m_fold ? m_fold : RegexIdentityTable();
    switch (static_cast<RegexOp>(m_prog[b])) {
    case RegexOp::exactn: {
        const u8 c = m_prog[b + 2];
        while (d < limit && fold[s[d]] == c)
            ++d;
        break;
    }
    case RegexOp::charset:
    case RegexOp::charset_not: {
        const bool negated = m_prog[b] == static_cast<u8>(RegexOp::charset_not);
        const u32 bits = m_prog[b + 1] * 8u;
        const u8* map = m_prog + b + 2;
        for (; d < limit; ++d) {
            const u8 c = fold[s[d]];
            const bool in = c < bits && (map[c / 8] & (1 << (c % 8)));
            if (in == negated)
                break;
        }
        break;
    }
    case RegexOp::anychar: {
        const bool newline = (m_re->syntax & RE_DOT_NEWLINE) != 0;
        const bool notNull = (m_re->syntax & RE_DOT_NOT_NULL) != 0;
        for (; d < limit; ++d) {
            const u8 c = fold[s[d]];
            if ((!newline && c == '\n') || (notNull && c == 0))
                break;
        }
        break;
    }
    case RegexOp::wordchar:
    case RegexOp::notwordchar: {
        const bool word = m_prog[b] == static_cast<u8>(RegexOp::wordchar);
        while (d < limit && (m_words[s[d]] != 0) == word)
            ++d;
        break;
    }
    default:
        break;
    }
    return d - from;
}

// When a is the on_failure_jump of a greedy loop over one single-byte
// operation (on_failure_jump to the exit, the operation, a backward jump to
// a), the exit; else -1.
Word CRegexMatcher::SimpleLoopExit(Word a) const {
    if (a < 0 || a + 3 >= m_pend || m_prog[a] != static_cast<u8>(RegexOp::on_failure_jump))
        return -1;
    const Word b = a + 3;
    const Word k = SingleByteLength(b);
    const Word c = b + k;
    const Word exit = b + Number(a + 1);
    if (k == 0 || c + 3 != exit || exit > m_pend)
        return -1;
    const u8 back = m_prog[c];
    if ((back != static_cast<u8>(RegexOp::maybe_pop_jump) && back != static_cast<u8>(RegexOp::jump) &&
         back != static_cast<u8>(RegexOp::pop_failure_jump)) ||
        exit + Number(c + 1) != a)
        return -1;
    return exit;
}

// The backward jump at c of a simple loop after a pass matched: the first
// pass decides between keeping the failure point of each pass and dropping
// it (DecideMaybePop); the jump then drops it or not. Returns the jump.
u8 CRegexMatcher::LoopBack(Word c) {
    if (m_prog[c] == static_cast<u8>(RegexOp::maybe_pop_jump))
        DecideMaybePop(c + 3);
    const u8 back = m_prog[c];
    if (back == static_cast<u8>(RegexOp::pop_failure_jump))
        DropNewest();
    return back;
}

// The first pass of a loop that must match once (a dummy_failure_jump at
// z into the body of a simple loop right after it), run after the dummy
// failure point is pushed: the body and the backward jump in one step each
// as pass by pass, and on to the loop's on_failure_jump (GreedyRun). Returns
// false when the loop is of another form or the budget is too short for the
// pass; *step becomes kFail to fail back and kStop when the failure stack is
// full.
bool CRegexMatcher::FirstPass(Word z, Word* p, Word* d, Step* step) {
    const Word a = z + 3;
    if (m_re->passByPass || z + 3 + Number(z + 1) != a + 3 || m_steps < 2)
        return false;
    const Word exit = SimpleLoopExit(a);
    if (exit < 0)
        return false;
    if (*d == m_len || RunLength(a + 3, *d, *d + 1) == 0) {
        --m_steps;
        *step = kFail;
        return true;
    }
    m_steps -= 2;
    SetRegsMatched();
    ++*d;
    LoopBack(exit - 3);
    *p = a;
    // Straight on with the loop's on_failure_jump, its step counted as
    // the loop top would.
    if (m_steps == 0)
        return true;
    --m_steps;
    const int ran = GreedyRun(a, exit, p, d);
    if (ran == 0) {
        ++m_steps;
        return true;
    }
    if (ran == -2)
        *step = kStop;
    else if (ran == 2)
        *step = kFail;
    return true;
}

// A greedy loop over one single-byte operation: on_failure_jump at a to
// the loop exit (SimpleLoopExit; -1 for any other form), the operation, and
// a backward jump to a. Runs the whole loop in one step with the effects of
// running it pass by pass: one failure point per pass (or the newest only,
// where the backward jump drops it), the registers marked as matched, the
// same steps counted off the budget. Then goes on after the loop with the
// subject position the last pass reached, as failing back to the newest
// point would. Returns 1 when it ran the loop (*p and *d moved on), 2 when
// it ran it and the caller must fail back (the exit is the backward jump of
// an outer loop, which failing back treats apart), 0 when the loop is of
// another form or the budget would run out inside it (the caller runs it
// pass by pass), -2 when the failure stack is full, as pushing pass by pass
// would have.
int CRegexMatcher::GreedyRun(Word a, Word exit, Word* p, Word* d) {
    if (m_re->passByPass || exit < 0)
        return 0;
    const Word b = a + 3;
    const Word c = exit - 3;
    // Pass by pass the loop takes three steps per byte and two for the pass
    // that fails; the on_failure_jump's step is counted already.
    if (m_steps == 0)
        return 0;
    const Word from = *d;
    const u64 most = (m_steps - 1) / 3;
    const Word limit = static_cast<u64>(m_len - from) > most ? from + static_cast<Word>(most) + 1 : m_len;
    const Word n = RunLength(b, from, limit);
    if (static_cast<u64>(n) > most)
        return 0;
    const Word to = from + n;
    // Failing back to the newest point, (exit, to), puts back the registers
    // it saved, which are the current ones, so that point is not pushed and
    // the matcher goes straight on at the exit; unless the exit is the
    // backward jump of an outer loop, which failing back treats apart.
    bool direct = true;
    if (exit < m_pend) {
        const u8 at = m_prog[exit];
        direct = at != static_cast<u8>(RegexOp::jump_n) && at != static_cast<u8>(RegexOp::maybe_pop_jump) &&
                 at != static_cast<u8>(RegexOp::pop_failure_jump) && at != static_cast<u8>(RegexOp::jump);
    }
    const Word last = direct ? to - 1 : to;
    if (n > 0) {
        if (!Push(exit, from))
            return -2;
        SetRegsMatched();
        if (LoopBack(c) == static_cast<u8>(RegexOp::pop_failure_jump)) {
            if (!direct && !Push(exit, to))
                return -2;
        } else if (!PushRun(exit, from + 1, last)) {
            return -2;
        }
    } else if (!direct && !Push(exit, from)) {
        return -2;
    }
    // Pass by pass the point at `to` is pushed before it is failed back to:
    // the stack must have had room for it.
    if (direct && !Reserve(PointSize()))
        return -2;
    m_steps -= static_cast<u64>(3 * n + 1);
    *d = to;
    if (!direct)
        return 2;
    m_regsMatchedDone = false;
    *p = exit;
    return 1;
}

int CRegexMatcher::Finish(RegexRegisters* regs, Word d) {
    if (regs && !m_re->noRegisters) {
        if (regs->count == 0) {
            u32 n = m_re->groups + 2 > 30 ? static_cast<u32>(m_re->groups + 2) : 30;
            regs->start = static_cast<i32*>(malloc(n * sizeof(i32)));
            regs->end = static_cast<i32*>(malloc(n * sizeof(i32)));
            if (!regs->start || !regs->end) {
                free(regs->start);
                free(regs->end);
                regs->start = regs->end = nullptr;
                return -2;
            }
            regs->count = n;
        }
        regs->start[0] = static_cast<i32>(m_start);
        regs->end[0] = static_cast<i32>(d);
        const u32 count = regs->count;
        i32* starts = regs->start;
        i32* ends = regs->end;
        u32 m = count < m_numRegs ? count : m_numRegs;
        for (u32 r = 1; r < m; ++r) {
            if (m_regStart[r] == kUnset || m_regEnd[r] == kUnset) {
                starts[r] = ends[r] = -1;
            } else {
                starts[r] = static_cast<i32>(m_regStart[r]);
                ends[r] = static_cast<i32>(m_regEnd[r]);
            }
        }
        for (u32 r = m_numRegs; r < count; ++r)
            starts[r] = -1;
        for (u32 r = m_numRegs; r < count; ++r)
            ends[r] = -1;
    }
    return static_cast<int>(d - m_start);
}

int CRegexMatcher::Run(RegexRegisters* regs, bool firstAttempt) {
    if (!SetUp(firstAttempt))
        return -2;

    Word p = 0;
    Word d = m_start;
    Word justPastStartMem = -1;
    bool bestSet = false;
    Word matchEnd = kUnset;
    const u32 syntax = m_re->syntax;

    for (;;) {
        // Out of budget: give up like the failure-stack limit does, unless
        // a match was found already; the search for a longer one stops and
        // the longest found so far stands.
        if (m_steps == 0) {
            if (!bestSet)
                return -2;
            for (u32 r = 1; r < m_numRegs; ++r) {
                m_regStart[r] = m_bestStart[r];
                m_regEnd[r] = m_bestEnd[r];
            }
            return Finish(regs, matchEnd);
        }
        --m_steps;
        Step step = kNext;
        if (p == m_pend) {
            // End of the program: a match. Keep looking for a longer one
            // while failure points remain.
            bool restoreBest = false;
            // Every later match would be as long at most, and only a
            // longer one replaces the first of the longest.
            if (d != m_len && d != m_longest) {
                bool better = d > matchEnd;
                if (NewestPointTop() > 0) {
                    if (!bestSet || better) {
                        bestSet = true;
                        matchEnd = d;
                        for (u32 r = 1; r < m_numRegs; ++r) {
                            m_bestStart[r] = m_regStart[r];
                            m_bestEnd[r] = m_regEnd[r];
                        }
                    }
                    step = kFail;
                } else if (bestSet && !better) {
                    restoreBest = true;
                }
            }
            if (step != kFail) {
                if (restoreBest) {
                    d = matchEnd;
                    for (u32 r = 1; r < m_numRegs; ++r) {
                        m_regStart[r] = m_bestStart[r];
                        m_regEnd[r] = m_bestEnd[r];
                    }
                }
                return Finish(regs, d);
            }
        } else {
            u8 op = m_prog[p++];
            switch (static_cast<RegexOp>(op)) {
            case RegexOp::no_op:
                break;
            case RegexOp::succeed:
                return Finish(regs, d);
            case RegexOp::exactn: {
                int n = m_prog[p++];
                do {
                    if (d == m_len || Fold(m_s[d++]) != m_prog[p++]) {
                        step = kFail;
                        break;
                    }
                } while (--n);
                if (step == kNext)
                    SetRegsMatched();
                break;
            }
            case RegexOp::anychar: {
                if (d == m_len) { step = kFail; break; }
                u8 c = Fold(m_s[d]);
                if ((!(syntax & RE_DOT_NEWLINE) && c == '\n') || ((syntax & RE_DOT_NOT_NULL) && c == 0)) {
                    step = kFail;
                    break;
                }
                SetRegsMatched();
                d++;
                break;
            }
            case RegexOp::charset:
            case RegexOp::charset_not: {
                bool negated = op == static_cast<u8>(RegexOp::charset_not);
                if (d == m_len) { step = kFail; break; }
                u8 c = Fold(m_s[d]);
                if (c < m_prog[p] * 8u && (m_prog[p + 1 + c / 8] & (1 << (c % 8))))
                    negated = !negated;
                p += 1 + m_prog[p];
                if (!negated) { step = kFail; break; }
                SetRegsMatched();
                d++;
                break;
            }
            case RegexOp::start_memory: {
                u8 reg = m_prog[p];
                if ((m_info[reg] & kNullMask) == kNullUnknown) {
                    Word at = p - 1;
                    bool empty = GroupCanBeEmpty(&at);
                    m_info[reg] = (m_info[reg] & ~kNullMask) | (empty ? 1 : 0);
                }
                m_oldStart[reg] = (m_info[reg] & kNullMask) ? (m_regStart[reg] == kUnset ? d : m_regStart[reg])
                                                           : m_regStart[reg];
                m_regStart[reg] = d;
                m_info[reg] = (m_info[reg] | kActive) & ~kMatched;
                m_regsMatchedDone = false;
                m_highest = reg;
                if (m_lowest == kNoLowest)
                    m_lowest = reg;
                p += 2;
                justPastStartMem = p;
                break;
            }
            case RegexOp::stop_memory: {
                u8 reg = m_prog[p];
                m_oldEnd[reg] = (m_info[reg] & kNullMask) ? (m_regEnd[reg] == kUnset ? d : m_regEnd[reg])
                                                         : m_regEnd[reg];
                m_regEnd[reg] = d;
                m_info[reg] &= ~kActive;
                m_regsMatchedDone = false;
                if (m_lowest == m_highest) {
                    m_lowest = kNoLowest;
                    m_highest = kNoHighest;
                } else {
                    u32 r = reg - 1u;
                    while (r > 0 && !(m_info[r] & kActive))
                        r--;
                    if (r == 0) {
                        m_lowest = kNoLowest;
                        m_highest = kNoHighest;
                    } else {
                        m_highest = r;
                    }
                }
                // A loop's latest pass over the group matched nothing: leave
                // the loop, with the group's previous registers back.
                if ((!(m_info[reg] & kMatched) || justPastStartMem == p - 1) && p + 2 < m_pend) {
                    Word p1 = p + 2;
                    int mcnt = 0;
                    u8 next = m_prog[p1++];
                    if (next == static_cast<u8>(RegexOp::jump_n) || next == static_cast<u8>(RegexOp::pop_failure_jump) ||
                        next == static_cast<u8>(RegexOp::maybe_pop_jump) || next == static_cast<u8>(RegexOp::jump) ||
                        next == static_cast<u8>(RegexOp::dummy_failure_jump)) {
                        mcnt = Number(p1);
                        p1 += 2;
                        if (next == static_cast<u8>(RegexOp::jump_n))
                            p1 += 2;
                    }
                    p1 += mcnt;
                    if (mcnt < 0 && m_prog[p1] == static_cast<u8>(RegexOp::on_failure_jump) &&
                        m_prog[p1 + 3] == static_cast<u8>(RegexOp::start_memory) && m_prog[p1 + 4] == reg) {
                        if (m_info[reg] & kEverMatched) {
                            m_info[reg] &= ~kEverMatched;
                            for (u32 r = reg; r < static_cast<u32>(reg) + m_prog[p + 1]; ++r) {
                                m_regStart[r] = m_oldStart[r];
                                if (m_oldEnd[r] >= m_regStart[r])
                                    m_regEnd[r] = m_oldEnd[r];
                            }
                        }
                        p1++;
                        mcnt = Number(p1);
                        p1 += 2;
                        if (!Push(p1 + mcnt, d))
                            return -2;
                        step = kFail;
                        break;
                    }
                }
                p += 2;
                break;
            }
            case RegexOp::duplicate: {
                u8 reg = m_prog[p++];
                if (m_regStart[reg] == kUnset || m_regEnd[reg] == kUnset) { step = kFail; break; }
                Word d2 = m_regStart[reg];
                Word n = m_regEnd[reg] - d2;
                if (n < 0 || m_len - d < n) { step = kFail; break; }
                for (Word i = 0; i < n; ++i) {
                    if (Fold(m_s[d + i]) != Fold(m_s[d2 + i])) { step = kFail; break; }
                }
                if (step == kFail)
                    break;
                d += n;
                if (n > 0)
                    SetRegsMatched();
                break;
            }
            case RegexOp::begline:
                if (d == 0 ? !m_re->notAtLineStart : (m_s[d - 1] == '\n' && m_re->newlineAnchors))
                    break;
                step = kFail;
                break;
            case RegexOp::endline:
                if (d == m_len ? !m_re->notAtLineEnd : (m_s[d] == '\n' && m_re->newlineAnchors))
                    break;
                step = kFail;
                break;
            case RegexOp::begbuf:
                if (d != 0) step = kFail;
                break;
            case RegexOp::endbuf:
                if (d != m_len) step = kFail;
                break;
            case RegexOp::on_failure_keep_string_jump: {
                int mcnt = Number(p);
                p += 2;
                if (!Push(p + mcnt, kUnset))
                    return -2;
                break;
            }
            case RegexOp::on_failure_jump:
            case RegexOp::succeed_n:
            case RegexOp::maybe_pop_jump:
            case RegexOp::pop_failure_jump:
            case RegexOp::jump:
            case RegexOp::jump_past_alt:
            case RegexOp::dummy_failure_jump:
            case RegexOp::jump_n: {
                RegexOp o = static_cast<RegexOp>(op);
                if (o == RegexOp::succeed_n) {
                    int count = Number(p + 2);
                    if (count > 0) {
                        if (!SetCounter(p + 2, count - 1))
                            return -2;
                        p += 4;
                        break;
                    }
                    // Counted down: acts as on_failure_jump.
                    o = RegexOp::on_failure_jump;
                }
                if (op == static_cast<u8>(RegexOp::on_failure_jump)) {
                    int ran = GreedyRun(p - 1, SimpleLoopExit(p - 1), &p, &d);
                    if (ran == -2)
                        return -2;
                    if (ran == 1)
                        break;
                    if (ran == 2) {
                        step = kFail;
                        break;
                    }
                }
                if (o == RegexOp::on_failure_jump) {
                    int mcnt = Number(p);
                    p += 2;
                    // Right before a group: save that group and the ones
                    // inside it too.
                    Word p1 = p;
                    while (p1 < m_pend && m_prog[p1] == static_cast<u8>(RegexOp::no_op))
                        p1++;
                    if (p1 < m_pend && m_prog[p1] == static_cast<u8>(RegexOp::start_memory)) {
                        m_highest = static_cast<u32>(m_prog[p1 + 1]) + m_prog[p1 + 2];
                        if (m_lowest == kNoLowest)
                            m_lowest = m_prog[p1 + 1];
                    }
                    if (!Push(p + mcnt, d))
                        return -2;
                    break;
                }
                if (o == RegexOp::jump_n) {
                    int count = Number(p + 2);
                    if (count == 0) {
                        p += 4;
                        break;
                    }
                    if (!SetCounter(p + 2, count - 1))
                        return -2;
                    o = RegexOp::jump;
                }
                if (o == RegexOp::maybe_pop_jump) {
                    p += 2;
                    DecideMaybePop(p);
                    p -= 2;
                    o = static_cast<RegexOp>(m_prog[p - 1]);
                }
                if ((o == RegexOp::pop_failure_jump || o == RegexOp::jump) && EmptyIteration(p, d)) {
                    // The loop body matched nothing: going round again would
                    // repeat for ever, so leave the loop here.
                    if (o == RegexOp::pop_failure_jump)
                        DropNewest();
                    p += 2;
                    break;
                }
                if (o == RegexOp::pop_failure_jump)
                    DropNewest();
                if (o == RegexOp::dummy_failure_jump) {
                    if (!Push(kUnset, kUnset))
                        return -2;
                    if (FirstPass(p - 1, &p, &d, &step)) {
                        if (step == kStop)
                            return -2;
                        break;
                    }
                }
                int mcnt = Number(p);
                p += 2 + mcnt;
                break;
            }
            case RegexOp::push_dummy_failure:
                if (!Push(kUnset, kUnset))
                    return -2;
                break;
            case RegexOp::set_number_at: {
                int offset = Number(p);
                p += 2;
                Word target = p + offset;
                int n = Number(p);
                p += 2;
                if (!SetCounter(target, n))
                    return -2;
                break;
            }
            case RegexOp::wordbound:
            case RegexOp::notwordbound: {
                bool bound = d == 0 || d == m_len || IsWord(d - 1) != IsWord(d);
                if (bound != (op == static_cast<u8>(RegexOp::wordbound)))
                    step = kFail;
                break;
            }
            case RegexOp::wordbeg:
                if (!(IsWord(d) && (d == 0 || !IsWord(d - 1))))
                    step = kFail;
                break;
            case RegexOp::wordend:
                if (!(d > 0 && IsWord(d - 1) && !IsWord(d)))
                    step = kFail;
                break;
            case RegexOp::wordchar:
            case RegexOp::notwordchar:
                if (d == m_len || IsWord(d) != (op == static_cast<u8>(RegexOp::wordchar))) {
                    step = kFail;
                    break;
                }
                SetRegsMatched();
                d++;
                break;
            default:
                printf("abort is called\n");
                fflush(stdout);
                return -3;
            }
        }

        if (step != kFail)
            continue;

        // Back to the newest failure point that resumes.
        for (;;) {
            UnwindCounters();
            if (m_failAvail == 0) {
                if (bestSet) {
                    d = matchEnd;
                    for (u32 r = 1; r < m_numRegs; ++r) {
                        m_regStart[r] = m_bestStart[r];
                        m_regEnd[r] = m_bestEnd[r];
                    }
                    return Finish(regs, d);
                }
                return -1;
            }
            Pop(&d, &p, &m_lowest, &m_highest, m_regStart, m_regEnd, m_info);
            if (p == kUnset)
                continue;
            if (p < m_pend) {
                // Failed back to the backward jump of a loop: pop the
                // loop's inner failure points too.
                u8 at = m_prog[p];
                bool isJumpN = at == static_cast<u8>(RegexOp::jump_n);
                if (isJumpN || at == static_cast<u8>(RegexOp::maybe_pop_jump) ||
                    at == static_cast<u8>(RegexOp::pop_failure_jump) || at == static_cast<u8>(RegexOp::jump)) {
                    Word p1 = p + 1;
                    p1 += 2 + Number(p1);
                    // A jump may lead to the end of the program, where no
                    // operation follows.
                    if (p1 >= 0 && p1 < m_pend &&
                        ((isJumpN && m_prog[p1] == static_cast<u8>(RegexOp::succeed_n)) ||
                         (!isJumpN && m_prog[p1] == static_cast<u8>(RegexOp::on_failure_jump))))
                        continue;
                }
            }
            break;
        }
    }
}

}  // namespace

int RegexMatchAt(const RegexPattern* re, RegexScratch* scratch, const u8* subject, int length, int start,
                 int longestEnd, RegexRegisters* regs, bool firstAttempt) {
    CRegexMatcher matcher(re, scratch, subject, length, start, longestEnd);
    int rc = matcher.Run(regs, firstAttempt);
    matcher.Save();
    return rc;
}
