#pragma once
// The required literal of a compiled pattern: the longest run of literal
// bytes (one exactn operation) that every match must contain. A search
// looks for it with a fast byte scan first and skips the matcher entirely
// when the subject lacks it, which is the common case for long pattern
// lists such as URL filters.

#include "codecs/regex/RegexProgram.h"

// Programs longer than this are not analysed (the analysis costs the
// program size for each literal run it examines).
constexpr u32 REGEX_REQUIRED_SCAN_LIMIT = 4096;

// Sets re->requiredOffset and re->requiredLength (0: none) for re's program.
void RegexFindRequiredLiteral(RegexPattern* re);

// True when subject[0, length) contains the pattern's required literal (or
// the pattern has none), comparing through the fold table when it has one.
bool RegexSubjectHasRequiredLiteral(const RegexPattern* re, const u8* subject, int length);
