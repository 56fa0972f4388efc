#pragma once
// Wildcard matching of file masks, job names and access-control patterns.

// True when the whole text matches pattern: "*" matches any run of bytes
// (also an empty one), "?" any one byte, every other byte itself without
// regard to case (A-Z fold only). Runs in O(pattern x text) time at worst
// and needs no backtracking stack, so any number of "*" is fine.
bool WildcardMatchNoCase(const char* pattern, const char* text);

// The same for wide texts, letters compared after towlower.
bool WildcardMatchNoCaseW(const wchar_t* pattern, const wchar_t* text);
