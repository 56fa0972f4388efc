#pragma once
// uuencode data lines: decoding of lines found in mail bodies (untrusted
// input) and encoding of one line. The "begin" and "end" lines are the
// caller's business.

#include "core/winport/WinTypes.h"

// Decodes one uuencoded data line (without its line break) into out (outSize
// bytes). With n = first character - 32 and c = (length * 3 - 3) / 4, the
// line is refused when it has at most 1 character, when its first character
// is a blank, when n <= 0 or when n + 4 < c. Otherwise each following
// character gives 6 bits ((character - 32) & 0x3F, so "`" counts as 0) and
// n bytes are written, fewer when outSize is reached. A line shorter than
// its count (n > c: trailing blanks stripped in transit) is completed with
// zero bits, as python's binascii does.
// Returns the number of bytes written; 0 for a refused line.
u32 DecodeUuLine(const char* line, u8* out, u32 outSize);

// Encodes length bytes (at most 63) as one line into out (length * 2 + 4
// bytes suffice): the length character (length + 32), then the data followed
// by length % 3 zero bytes as 6-bit characters (value + 32, "`" for 0), the
// last group of bits completed with zeros. Ended by 0. Returns out.
char* EncodeUuLine(const void* data, u32 length, char* out);
