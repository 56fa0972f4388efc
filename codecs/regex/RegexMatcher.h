#pragma once
// One backtracking match attempt of a compiled program at one start
// position: a failure stack of saved program and subject positions, group
// registers with status bits, and POSIX leftmost-longest matching.

#include "codecs/regex/RegexSearch.h"

// Runs the program (copied into the scratch first) at subject offset
// `start`. Returns the match length (>= 0) and fills regs as RegexSearch
// says; -1 for no match; -2 for memory or the failure-stack limit; -3 for
// an unknown operation (after "abort is called" on standard output).
// `firstAttempt` sets up the register block for this search.
int RegexMatchAt(const RegexPattern* re, RegexScratch* scratch, const u8* subject, int length, int start,
                 RegexRegisters* regs, bool firstAttempt);
