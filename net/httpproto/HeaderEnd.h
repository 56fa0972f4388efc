#pragma once
// The end of a header block (HTTP, mail): its first empty line.

#include "core/winport/WinTypes.h"

// Where the first empty line (LF LF, or LF CR LF) whose last LF stands at
// from or later ends in bytes: the byte after that LF; null when there is
// none. A block that grows is searched again from its old length: an empty
// line that the new bytes complete is found, and the bytes before it are
// not read again.
const u8* FindHeaderEnd(const u8* bytes, u32 count, u32 from);
