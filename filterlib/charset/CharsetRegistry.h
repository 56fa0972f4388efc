#pragma once
// The filter library's character sets: a process-wide registry of named
// sets (tables generated from glibc iconv at build time, algorithmic sets,
// EUC and ISO-2022 composites) with decoders to UCS-2 code units, and the
// decoder of mail header texts with MIME encoded words.
//
// Decodes header texts and names from mails: untrusted input. Every output
// is bounded by its capacity; invalid sequences get the replacement code.

#include "core/winport/WinTypes.h"

struct CharsetConverter;

// Results of DecodeToUcs2.
constexpr i32 kCharsetDone = 0;
constexpr i32 kCharsetOutputFull = -4;
constexpr i32 kCharsetUnknownKind = -2;

// Creates the registry once per process (later calls return at once).
void InitCharsetRegistry(bool prepareAll);

// The set of a name (any case): as given, else a cleaned copy (leading
// quotes, blanks and separators skipped, cut at the next), else the part
// after its first dot, else "windows-N" as "cpN".
// Null when none, or before the registry exists.
const CharsetConverter* FindCharset(const char* name);
// The canonical name of a set.
const char* CharsetName(const CharsetConverter* converter);
// The width of a table set (7, 8, 14, 16), 0 for other kinds.
u32 CharsetTableWidth(const CharsetConverter* converter);

// Decodes count bytes into at most capacity - 1 units plus a terminating
// zero unit; *written counts the units before it. replacement: 0 drops a
// sequence without character, 0xFFFE outputs the last byte read, any other
// value is output. kCharsetDone, kCharsetOutputFull (a capacity of 0 writes
// nothing) or kCharsetUnknownKind.
i32 DecodeToUcs2(const CharsetConverter* converter, const u8* bytes, u32 count, u16* out, u32 capacity,
                 u32* written, u16 replacement);

// Decodes a header text (encoded words and "=XX" escapes; other bytes as
// their values) into out, capacity units with the terminator. 0, or 1 when
// the output filled up; the output is always terminated.
i32 DecodeHeaderToUcs2(const char* text, u16* out, u32 capacity, u16 replacement);
