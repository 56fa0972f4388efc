#pragma once
// Sorting and binary search over arrays of numbers, strings and key/value
// pairs. Sorts are in place, not stable; the searches expect an array sorted
// with the same comparison.

#include "core/winport/WinTypes.h"

// Two machine words: the key (a C string or a signed 64-bit number) and the
// value.
struct KeyValuePair {
    union {
        const char* text;
        i64 number;
    } key;
    void* value;
};

// Key comparison modes of SortPairs and FindPairByKey.
constexpr int kPairKeyCase = 0;   // strcmp
constexpr int kPairKeyNoCase = 1; // strcasecmp
constexpr int kPairKeyNumber = 2; // signed 64-bit numbers

void SortU32(u32* values, i64 count);
// strcmp when caseSensitive, strcasecmp otherwise.
void SortStrings(const char** texts, i64 count, bool caseSensitive);
// Sorts by key; any mode other than the three above leaves the array alone.
void SortPairs(KeyValuePair* pairs, i64 count, int mode);

// A pair whose key equals key (key.text for modes 0 and 1, key.number for
// mode 2), or null; null for count <= 0 or an unknown mode.
KeyValuePair* FindPairByKey(KeyValuePair* pairs, i64 count, KeyValuePair key, int mode);
// The element equal to text, or null (count <= 0 gives null).
const char** FindSortedString(const char** texts, i64 count, const char* text, bool caseSensitive);
