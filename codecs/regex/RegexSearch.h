#pragma once
// Searching a subject text with a compiled RegexPattern. A search never
// writes the pattern: everything it writes lives in the caller's scratch
// and registers records, so one pattern serves many threads at once, each
// with its own records. Subjects are untrusted text (mail bodies, URLs):
// every read stays within the given length. The matcher backtracks, so a
// pattern with nested loops such as (a*)*b can take time exponential in the
// subject length; the failure stack is bounded (380000 entries, then -2)
// and so is the number of matcher steps per search (RegexScratch::stepBudget,
// then -2), which keeps such a pattern from running for minutes. When the
// steps run out after a match was found, while a longer one is looked for,
// the longest match found so far is the result. A subject that lacks the
// pattern's required literal (RegexRequiredLiteral.h) is answered -1 at
// once, without the matcher.

#include "codecs/regex/RegexProgram.h"

// One caller-owned buffer of a scratch record (malloc'd; sizes in bytes).
struct RegexScratchBuffer {
    u8* data;
    size_t used;
    size_t capacity;
};

// Caller-owned working memory of a search; all zeros is a valid empty
// record. Buffers are replaced only when too small and keep their capacity
// for later searches. One search at a time per record. The owner frees each
// buffer with capacity != 0 (RegexScratchFree does that).
struct RegexScratch {
    RegexScratchBuffer programCopy;    // private copy of the program, made once per search
    RegexScratchBuffer programUndo;    // offsets of the copy's bytes an attempt changed, and their flags
    RegexScratchBuffer registerBlock;  // nine register arrays (patterns with groups only)
    RegexScratchBuffer failureStack;   // failure points, pointer-sized entries
    // Matcher operations one search may run before it gives up with -2;
    // 0 takes RegexDefaultStepBudget of the subject length. The owner sets
    // it; searches never change it.
    u64 stepBudget;
    u64 stepsLeft;  // the running search's remaining budget
};

// Steps granted when the scratch names no budget: a floor that no ordinary
// pattern on a short text reaches, plus a share per subject byte, up to a
// fixed ceiling, so that a pattern with nested loops stops within seconds
// however large the mail body it runs over.
constexpr u64 REGEX_STEP_BUDGET_FLOOR = 10000000;
constexpr u64 REGEX_STEP_BUDGET_PER_BYTE = 512;
constexpr u64 REGEX_STEP_BUDGET_CEILING = 64000000;

inline u64 RegexDefaultStepBudget(int length) {
    u64 share = length > 0 ? static_cast<u64>(length) * REGEX_STEP_BUDGET_PER_BYTE : 0;
    if (share > REGEX_STEP_BUDGET_CEILING)
        return REGEX_STEP_BUDGET_CEILING;
    return share > REGEX_STEP_BUDGET_FLOOR ? share : REGEX_STEP_BUDGET_FLOOR;
}

// Where each register matched: register 0 is the whole match, register i
// group i. -1 in both arrays marks a group that took no part in the match.
// count 0 means no arrays yet: the first successful search allocates
// max(30, groups + 2) entries with malloc, which the caller frees.
struct RegexRegisters {
    u32 count;
    i32* start;
    i32* end;
};

// Frees the scratch buffers and zeroes the record.
void RegexScratchFree(RegexScratch* scratch);

// Searches subject[0, length) for the leftmost match starting at start,
// start+1 .. start+range (range > 0), start, start-1 .. start+range
// (range < 0), or start only (range 0). Returns the match position; -1 for
// no match or a start outside the subject; -2 when memory ran out, the
// failure stack or the step budget reached its limit or the start table is
// not complete; -4
// when the pattern holds no program. Fills regs (when given and the pattern
// allows registers) on a match.
int RegexSearch(const RegexPattern* re, RegexScratch* scratch, const char* subject, int length, int start,
                int range, RegexRegisters* regs);

// Copies the text of register `index` of the last successful search over
// `subject` into *text as a heap C string (core/containers/HeapCString.h):
// the old value is freed (unless null or the shared empty string) and
// replaced by a buffer of ((n + 1) | 15) + 1 bytes holding the n bytes and
// a zero. Returns true. When the registers have no such entry or the group
// did not match, or the heap fails, *text becomes the shared empty string
// and the result is false.
bool RegexGetGroup(const RegexRegisters* regs, const char* subject, u32 index, char** text);
