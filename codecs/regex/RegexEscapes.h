#pragma once
// Character escapes of the pattern text (\a \e \f \n \r \t \@ \cx \xHH \ooo),
// turned into bytes before compiling, in every syntax.

#include "core/winport/WinTypes.h"

// Copies len bytes from in to out with the escapes replaced by their bytes;
// any other backslash pair is copied unchanged (so \\ stays doubled). out
// must have room for len bytes; the output is never longer than the input.
// Returns the number of bytes written.
size_t RegexTranslateEscapes(const u8* in, size_t len, u8* out);
