#pragma once
// The checks of a tar header block that type detection and the tar reader
// share.

#include "core/winport/WinTypes.h"

// Reads an 8-byte octal field: a zero first byte is skipped, then blanks and
// other white space; octal digits follow (a value that would pass
// 2^29 - 1 fails); the number must end at a zero byte, white space or the
// field's end. A field without digits reads as 0 when the first byte after
// the white space is zero, and fails otherwise.
bool TarParseOctal8(const u8* field, u32* value);

// True when the checksum field (8 bytes at 148) of the 512-byte header holds
// the sum of its bytes with the field counted as blanks, summed as unsigned
// or as signed bytes.
bool TarHeaderChecksumOk(const u8* header);
