#pragma once
// Base64 body decoding into a CMyStream, for the mail parser.

#include "core/text/BodyDecodeState.h"

// Adds the 6-bit values of text to the accumulator of state (state->state
// counts the values of the current group, state->bits holds them); bytes
// outside the alphabet are skipped, and so is "=" where no padding can
// stand. Each complete group appends its 3 bytes to state->buffer; a buffer
// holding more than 1019 bytes is written to state->stream and emptied.
// "=" after the 2nd or 3rd value of a group ends the data (RFC 2045 6.8):
// the group's bytes and the buffer are written out, and later calls add
// nothing until Base64StreamFlush resets the state.
void Base64StreamPut(BodyDecodeState* state, const char* text);

// Appends the bytes of an unfinished group (1 after 2 values, 2 after 3
// values), writes the buffer to state->stream and resets state, bits and
// length to 0. Returns the stream's Write result (0 when nothing was
// buffered or there is no stream).
u32 Base64StreamFlush(BodyDecodeState* state);
