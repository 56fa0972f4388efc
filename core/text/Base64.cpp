// Base64 encoder and the whole, piecewise and streamed Base64 decoders.

#include "core/text/Base64.h"

#include <cstring>

#include "core/text/CodecChars.h"
#include "streams/stream/CMyStream.h"

namespace {

// Bits left over in the accumulator after k values of a group of four.
constexpr u32 kLeftoverBits[4] = {0, 6, 4, 2};

constexpr u32 kStreamBufferLimit = 1019;

// Adds value v to the piecewise state; stores a completed byte in *byte and
// returns true when one is complete.
inline bool AddValue(Base64ChunkState* st, u32 v, u8* byte) {
    u32 total = kLeftoverBits[st->count & 3] + 6;
    u32 bits = (st->bits << 6 | v) & ((1u << total) - 1);
    st->count = (st->count + 1) & 3;
    if (total < 8) {
        st->bits = bits;
        return false;
    }
    *byte = static_cast<u8>(bits >> (total - 8));
    st->bits = bits & ((1u << (total - 8)) - 1);
    return true;
}

void WriteStreamBuffer(BodyDecodeState* st, u32* result) {
    if (st->length != 0 && st->stream != nullptr) *result = st->stream->Write(st->buffer, st->length);
    st->length = 0;
}

}  // namespace

char* EncodeBase64(const void* data, u32 length, char* out) {
    const u8* in = static_cast<const u8*>(data);
    char* w = out;
    for (u32 i = 0; i < length; i += 3) {
        u32 have = length - i < 3 ? length - i : 3;
        u32 v = u32{in[i]} << 16;
        if (have > 1) v |= u32{in[i + 1]} << 8;
        if (have > 2) v |= in[i + 2];
        *w++ = kBase64Alphabet[v >> 18];
        *w++ = kBase64Alphabet[(v >> 12) & 63];
        *w++ = have > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        *w++ = have > 2 ? kBase64Alphabet[v & 63] : '=';
    }
    *w = 0;
    return out;
}

u32 DecodeBase64(const char* text, u8* out, u32 maxBytes) {
    Base64ChunkState st = {0, 0};
    u32 written = 0;
    for (const char* p = text; *p != 0 && *p != '=' && written < maxBytes; ++p) {
        int v = Base64Value(static_cast<u8>(*p));
        if (v < 0) continue;
        u8 byte;
        if (AddValue(&st, static_cast<u32>(v), &byte)) out[written++] = byte;
    }
    return written;
}

u32 DecodeBase64ChunkN(Base64ChunkState* state, const char* text, u64 length, u8* out, u32 maxBytes) {
    u32 written = 0;
    for (u64 i = 0; i < length && written < maxBytes; ++i) {
        int v = Base64Value(static_cast<u8>(text[i]));
        if (v < 0) continue;
        u8 byte;
        if (AddValue(state, static_cast<u32>(v), &byte)) out[written++] = byte;
    }
    return written;
}

u32 DecodeBase64Chunk(Base64ChunkState* state, const char* text, u8* out, u32 maxBytes) {
    return DecodeBase64ChunkN(state, text, strlen(text), out, maxBytes);
}

void Base64StreamPut(BodyDecodeState* state, const char* text) {
    u32 count = state->state & 3;
    u32 bits = state->bits & 0x3FFFF;
    for (const char* p = text; *p != 0; ++p) {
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
