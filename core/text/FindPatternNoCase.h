#pragma once
// The wildcard pattern language of the spam rules and of the log files'
// command expansion.
//
// Patterns come from the administrator's configuration, texts from mails
// (untrusted). The matcher keeps a single backtrack position, so its cost is
// bounded by pattern length x text length whatever the pattern holds, and it
// uses no stack that a pattern could overflow.

#include <cstddef>

// Finds pattern in the zero-terminated text; letters compare without regard
// to ASCII case. Returns true on a match and, where the pointers are not
// null, the offset of the matched stretch in the text and its length.
//
// The language:
// - "*" alone matches every text, the empty one too, and reports it whole.
// - A leading "~" anchors the match at the start of the text; without it the
//   pattern floats, as if it began with "*".
// - A "~" as the last character anchors at the end of the text. The anchor
//   is tested once, where the pattern is first used up: "abc~" does not
//   match "abcxabc", because its first occurrence is not at the end.
// - "*" matches any run (a run of "*" counts as one), "?" one byte, "\b"
//   one blank, tab, CR or LF; "\n", "\r", "\t" are LF, CR and tab; "\" before
//   any other byte makes it literal; a "\" at the very end ends the pattern.
// - A floating pattern that matched no element (empty, or "*" runs only
//   apart from "*" alone) never matches; a pattern ending in "*" extends the
//   match to the end of the text; an empty match counts only with the end
//   anchor.
// - A pattern of more than 2045 elements never matches.
// A null pattern or text never matches.
bool FindPatternNoCase(const char* pattern, const char* text, size_t* matchStart, size_t* matchLength);
