#pragma once
// Shared constant tables of the regular-expression engine: case folding,
// word bytes, the Perl class sets, the bracket class names and the byte
// weights of the start statistics.

#include "core/winport/WinTypes.h"

// Static fold table: A-Z onto a-z, every other byte onto itself. Shared by
// all patterns and never freed.
const u8* RegexFoldTable();

// Static table that maps every byte onto itself; never freed.
const u8* RegexIdentityTable();

// Static word table: nonzero for a-z, A-Z, 0-9 and '_'; never freed.
const u8* RegexWordTable();

// The 32-byte map of a Perl class letter (d D s S w W), or null for any
// other byte. The letter is taken as written: no case folding.
const u8* RegexPerlClassMap(u8 letter);

// Adds the members of the bracket class `name` (length len, already folded)
// to the 32-byte map. With `folding`, "upper" and "lower" add every ASCII
// letter. Returns false for an unknown name (the map is then unchanged).
bool RegexAddNamedClass(const u8* name, size_t len, bool folding, u8* map);

// Frequency weight of a byte value in ordinary text (sum over all bytes 1879).
int RegexStartWeight(u8 byte);
