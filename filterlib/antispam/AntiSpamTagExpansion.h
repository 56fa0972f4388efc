#pragma once
// Tag expansion of expression rules: "<A>", "<inter W1>", "<post P2>" and
// the other tags of a rule text become letter classes of look-alike
// characters, and a negative look-ahead group "(?!...)" is split off into
// a second expression that a match must not satisfy.

#include "core/winport/WinTypes.h"

// Working buffer of one expansion; a rule that does not fit is refused.
constexpr u32 kTagExpansionSize = 4096;

struct TagExpansion {
    char main[kTagExpansionSize];
    char negative[kTagExpansionSize];
    bool hasNegative;
};

// Expands text into out. False when the main or the negative expression
// would not fit its buffer (nothing is cut).
bool ExpandRuleTags(const char* text, TagExpansion* out);
