#pragma once
// One backtracking match attempt of a compiled program at one start
// position: a failure stack of saved program and subject positions, group
// registers with status bits, and POSIX leftmost-longest matching.

#include "codecs/regex/RegexSearch.h"

// Runs the program at subject offset `start` on the scratch's private copy
// of it. Returns the match length (>= 0) and fills regs as RegexSearch
// says; -1 for no match; -2 for memory, the failure-stack limit or the end
// of the scratch's stepsLeft (which it counts down); -3 for an unknown
// operation (after "abort is called" on standard output). `longestEnd` is
// an end offset that no match from `start` passes, or -1: a match that
// reaches it is the longest, and the search for a longer one stops there.
// `firstAttempt`
// copies the program and sets up the register block for this search; later
// attempts only put back the program bytes the previous one changed.
int RegexMatchAt(const RegexPattern* re, RegexScratch* scratch, const u8* subject, int length, int start,
                 int longestEnd, RegexRegisters* regs, bool firstAttempt);
