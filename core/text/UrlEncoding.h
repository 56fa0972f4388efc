#pragma once
// Percent encoding of URLs and form values (zero-terminated byte texts).
// UrlDecode reads URLs and form data from the network: untrusted input.

#include "core/winport/WinTypes.h"

// Decodes text into out (may be text itself; decoding never lengthens): "+"
// becomes a blank, "%" and two hexadecimal digits (either case) that byte,
// any other "%" is copied. Ended by 0. Returns out.
char* UrlDecode(char* out, const char* text);

// Encodes text into out (outSize bytes, counting the terminating 0). Letters,
// digits and "*", "-", ".", "/", "@", "_" are kept; every other byte, 0x80 and
// above included (UTF-8 survives), is written as "%" and two upper-case
// hexadecimal digits. Stops before the first byte whose form no longer fits.
// An outSize of 0 writes nothing and returns text; otherwise returns out.
char* UrlEncode(char* out, const char* text, u32 outSize);
// The same, with a blank written as "+".
char* UrlEncodeForm(char* out, const char* text, u32 outSize);
