#pragma once
// Names of the character-set registry: the table sets with the glibc
// iconv converter their tables are generated from at build time, and the
// aliases. Shared by the registry and the table generator.

#include "core/winport/WinTypes.h"

struct CharsetAlias {
    const char* name;
    const char* target;
};
extern const CharsetAlias kCharsetAliases[];
extern const unsigned kCharsetAliasCount;

// A table set: its canonical name and width (7, 8, 14 or 16), the iconv
// converter its table is read from, and for 94x94 sets the bytes that
// precede a character of the set in that converter (whose two bytes carry
// the high bit there).
struct CharsetTableSource {
    const char* name;
    u8 width;
    const char* iconvName;
    u8 prefix[2];
    u8 prefixLength;
};
extern const CharsetTableSource kCharsetTableSources[];
extern const unsigned kCharsetTableSourceCount;
