#pragma once
// A byte automaton built from a compiled program at compile time, which
// answers in one table step per subject byte where no match can be. It
// accepts a superset of what the backtracking matcher matches: line, buffer
// and word assertions are taken as always true and counted repeats as
// unbounded ones, so a "no" is certain and a "maybe" goes on to the
// matcher, which decides and fills the registers. Programs with
// back-references, patterns that can match the empty string and programs
// whose automaton would pass its size limits get none.
//
// The tables never change after the build: any number of threads may scan
// with one automaton at once.

#include "codecs/regex/RegexProgram.h"

// Limits of the build: byte-consuming places of the program, and table
// entries (states times byte classes) of each of the two automata.
constexpr u32 REGEX_DFA_MAX_POSITIONS = 128;
constexpr u32 REGEX_DFA_MAX_ENTRIES = 8192;

struct RegexDfa {
    u32 classes;       // byte classes: bytes that every place treats alike
    u8 classOf[256];   // class of each subject byte (folding included)
    int onlyFirstByte; // the one subject byte that can begin a match, or -1
    u8 firstByte[256]; // nonzero for the subject bytes that can begin a match
    // Transition tables, indexed by state * classes + class. An entry is
    // the next state times classes, with REGEX_DFA_ACCEPT set when that
    // state has completed a match. State 0 is the dead state.
    u32* anchored;     // a match starting at the first byte scanned
    u32 anchoredStart;
    u32* floating;     // a match starting at any byte scanned
    u32 floatingStart;
};

constexpr u32 REGEX_DFA_ACCEPT = 0x80000000u;

// Builds the automaton of re's program; null when the pattern gets none
// (see above) or memory runs out.
RegexDfa* RegexBuildDfa(const RegexPattern* re);

// Frees the automaton and nulls the pointer.
void RegexFreeDfa(RegexDfa** dfa);

// Whether some match of subject[from, length) may end anywhere in it, with
// its start at or after from: the end offset of the earliest one, or -1.
int RegexDfaFirstEnd(const RegexDfa* dfa, const u8* subject, int from, int length);

// The end of the longest match that may start at subject offset `at`, or
// -1 when certainly none does; -2 when the bytes scanned would pass *steps
// (then *steps is 0). Scans until no longer match can follow and counts
// each byte scanned off *steps. No match of the matcher from `at` ends
// beyond the result.
int RegexDfaLongestAt(const RegexDfa* dfa, const u8* subject, int at, int length, u64* steps);
