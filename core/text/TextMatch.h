#pragma once
// Case-insensitive text search and keyword-prefix lookups. Only the ASCII
// letters fold, as the C library's "C" locale does.

// The first position in text where pattern stands, letters compared without
// regard to case; null when there is none, when either is null, or when the
// pattern is empty.
const char* FindTextNoCase(const char* text, const char* pattern);

// Zero-based position of the first keyword of the list (const char*
// arguments ended by a null pointer) with which text begins, letters a-z
// compared without regard to case on both sides; a text equal to the keyword
// counts. An empty or null text matches nothing. -1 when none matches.
int IndexOfPrefixNoCase(const char* text, ...);

// Zero-based position of the first keyword of table (ended by a null entry)
// with which text begins; the keywords are upper case and the text's letters
// a-z are compared as upper case. A text equal to the keyword counts; an
// empty or null text, and an empty or null table, match nothing. -1 when
// none matches.
int IndexOfKeywordPrefix(const char* text, const char* const* table);
