#pragma once
// Base64 body decoding into a CMyStream, for the mail parser.

#include "core/text/BodyDecodeState.h"

// Adds the 6-bit values of text to the accumulator of state (state->state
// counts the values of the current group, state->bits holds them); bytes
// outside the alphabet and "=" are skipped. Each complete group appends its 3
// bytes to state->buffer; a buffer holding more than 1019 bytes is written to
// state->stream and emptied.
void Base64StreamPut(BodyDecodeState* state, const char* text);

// Appends the bytes of an unfinished group (1 after 2 values, 2 after 3
// values), writes the buffer to state->stream and resets state, bits and
// length to 0. Returns the stream's Write result (0 when nothing was
// buffered or there is no stream).
u32 Base64StreamFlush(BodyDecodeState* state);
