// Streamed Base64 body decoder: decoded bytes are buffered in the body state
// and written to its stream.

#include "codecs/text/Base64Stream.h"

#include "core/text/CodecChars.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kStreamBufferLimit = 1019;
constexpr u32 kBase64StreamEnded = 4;  // state bit: "=" padding ended the data

void WriteStreamBuffer(BodyDecodeState* st, u32* result) {
    if (st->length != 0 && st->stream != nullptr) *result = st->stream->Write(st->buffer, st->length);
    st->length = 0;
}

}  // namespace

void Base64StreamPut(BodyDecodeState* state, const char* text) {
    if (state->state & kBase64StreamEnded) return;
    u32 count = state->state & 3;
    u32 bits = state->bits & 0x3FFFF;
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '=' && count >= 2) {
            // Padding ends the data (RFC 2045 6.8): the group's bytes go
            // out now and everything after it is ignored.
            state->state = count;
            state->bits = bits;
            Base64StreamFlush(state);
            state->state = kBase64StreamEnded;
            return;
        }
        int v = Base64Value(static_cast<u8>(*p));
        if (v < 0) continue;
        bits = bits << 6 | static_cast<u32>(v);
        if (++count < 4) continue;
        if (state->length > kStreamBufferLimit) {
            u32 ignored = 0;
            WriteStreamBuffer(state, &ignored);
        }
        u8* b = state->buffer + state->length;
        b[0] = static_cast<u8>(bits >> 16);
        b[1] = static_cast<u8>(bits >> 8);
        b[2] = static_cast<u8>(bits);
        state->length += 3;
        bits = 0;
        count = 0;
        if (state->length > kStreamBufferLimit) {
            u32 ignored = 0;
            WriteStreamBuffer(state, &ignored);
        }
    }
    state->state = count;
    state->bits = bits;
}

u32 Base64StreamFlush(BodyDecodeState* state) {
    u32 count = state->state & 3;
    u32 bits = state->bits;
    u32 result = 0;
    // Room for the two bytes of a group of three values.
    if (count >= 2 && state->length > sizeof state->buffer - 2) WriteStreamBuffer(state, &result);
    if (count == 2) {
        state->buffer[state->length++] = static_cast<u8>(bits >> 4);
    } else if (count == 3) {
        state->buffer[state->length++] = static_cast<u8>(bits >> 10);
        state->buffer[state->length++] = static_cast<u8>(bits >> 2);
    }
    WriteStreamBuffer(state, &result);
    state->state = 0;
    state->bits = 0;
    return result;
}
