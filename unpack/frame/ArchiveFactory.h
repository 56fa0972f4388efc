#pragma once
// The reader factory: one reader class per archive type code. Readers of
// later formats add their case here.

#include "core/winport/WinTypes.h"

class CMyStream;
class CUnpack;

// A new reader (caller owns it) over stream for the type, with the start
// offset set; ZIP readers of types 1, 3 and 14 also get the ZIP data offset
// and the warning word (may be null). Null for a type without a reader in
// this build (0, 11, and formats not built yet).
CUnpack* CreateUnpacker(u32 type, CMyStream* stream, u64 startOffset, u64 zipDataOffset, u32* zipWarnings);
