// Base64 encoder and the whole and piecewise Base64 decoders.

#include "core/text/Base64.h"

#include <cstring>

#include "core/text/CodecChars.h"

namespace {

// Bits left over in the accumulator after k values of a group of four.
constexpr u32 kLeftoverBits[4] = {0, 6, 4, 2};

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

u32 DecodeBase64BodyN(Base64ChunkState* state, const char* text, u64 length, u8* out, u32 maxBytes) {
    u32 written = 0;
    for (u64 i = 0; i < length && written < maxBytes && state->count != kBase64Ended; ++i) {
        if (text[i] == '=' && state->count >= 2) {
            state->count = kBase64Ended;
            break;
        }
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
