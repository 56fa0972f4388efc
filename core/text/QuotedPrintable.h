#pragma once
// Quoted-printable (RFC 2045) decoding of mail bodies, one line at a time.
// Lines come from mails on the network: untrusted input.

#include "core/text/BodyDecodeState.h"

// Decodes one line given without its line break into out, which needs
// strlen(line) + 1 bytes (decoding never lengthens), and ends it with 0.
// out may be line itself. "=" and two hexadecimal digits (either case) give
// that byte; "=" at the end of the line is a soft line break and is dropped;
// any other "=" is copied. Trailing blanks stay.
// When state is given, state->state is first set to kQpHardBreak; a soft
// break clears that bit and a decoded 0 byte sets kQpZeroByte. An "="
// followed by blanks only is copied with them and sets kQpBlankBreak:
// readers that drop trailing blanks first take it for a soft break.
// Returns the number of bytes written (without the terminating 0).
u32 DecodeQuotedPrintable(const char* line, char* out, BodyDecodeState* state);
