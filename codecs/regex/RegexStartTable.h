#pragma once
// The table of bytes that can begin a match, built once per compile, and the
// two statistics the filter library reads from it.

#include "codecs/regex/RegexProgram.h"

// Fills re->startTable (which must exist) from re->program and sets
// canBeEmpty and startTableComplete. Returns 0; -2 when the branch stack
// would pass its limit, -3 for an unknown operation (after writing
// "abort is called" to standard output). After -2 or -3 the table admits
// every byte and canBeEmpty is set, so a search still tries every position.
int RegexBuildStartTable(RegexPattern* re);

// Number of byte values that can begin a match (folded lookup when the
// pattern folds case); 256 without a start table.
int RegexStartByteCount(const RegexPattern* re);

// Expected percentage of text positions where a match can begin, from the
// byte weights of ordinary text; 100 without a start table.
int RegexStartShare(const RegexPattern* re);

// The filter library's name for RegexStartShare: the cost weight of a
// pattern, 100 without a start table.
int RegexCost(const RegexPattern* re);
