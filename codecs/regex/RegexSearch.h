#pragma once
// Searching a subject text with a compiled RegexPattern. A search never
// writes the pattern: everything it writes lives in the caller's scratch
// and registers records, so one pattern serves many threads at once, each
// with its own records. Subjects are untrusted text (mail bodies, URLs):
// every read stays within the given length. The matcher backtracks, so a
// pattern with nested loops such as (a*)*b can take time exponential in the
// subject length; the failure stack is bounded (380000 entries, then -2).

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
    RegexScratchBuffer programCopy;    // private copy of the program, per start position
    RegexScratchBuffer registerBlock;  // nine register arrays (patterns with groups only)
    RegexScratchBuffer failureStack;   // failure points, pointer-sized entries
};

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
// failure stack reached its limit or the start table is not complete; -4
// when the pattern holds no program. Fills regs (when given and the pattern
// allows registers) on a match.
int RegexSearch(const RegexPattern* re, RegexScratch* scratch, const char* subject, int length, int start,
                int range, RegexRegisters* regs);
