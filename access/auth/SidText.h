#pragma once
// Windows security identifiers: the binary objectSID value of a directory
// entry as its text form "S-1-<authority>-<sub>-<sub>...".

#include "core/winport/WinTypes.h"

class FString;

// Byte 0 the revision (must be 1), byte 1 the number of sub-authorities (at
// most 8 are used), bytes 2-7 the authority (48-bit big-endian), then the
// sub-authorities as 32-bit little-endian numbers. False (out unchanged)
// for another revision or a value too short for what it announces.
bool FormatSidText(const u8* data, u32 length, FString& out);
