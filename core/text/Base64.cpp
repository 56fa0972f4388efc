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

// Value of each byte as a Base64 character, 0xFF for any other byte.
struct Base64Table {
    u8 value[256];
    constexpr Base64Table() : value() {
        for (int c = 0; c < 256; c++)
            value[c] = 0xFF;
        for (int v = 0; v < 64; v++)
            value[static_cast<u8>(kBase64Alphabet[v])] = static_cast<u8>(v);
    }
};
constexpr Base64Table kBase64Table;

// The value of each byte as the 1st, 2nd, 3rd and 4th character of a group,
// already moved to its place in the group's 24 bits; kNotBase64 for a byte
// outside the alphabet. A group is then four loads ORed together, and one
// test of the top byte tells whether all four were alphabet characters.
constexpr u32 kNotBase64 = 0x01000000;
struct Base64PlacedTables {
    u32 placed[4][256];
    constexpr Base64PlacedTables() : placed() {
        for (int k = 0; k < 4; k++)
            for (int c = 0; c < 256; c++) {
                u32 v = kBase64Table.value[c];
                placed[k][c] = v > 63 ? kNotBase64 : v << (18 - 6 * k);
            }
    }
};
constexpr Base64PlacedTables kBase64Placed;

// Decodes whole groups of four alphabet characters from text[*i] on, three
// bytes each, while at least three bytes of room are left; stops in front
// of the first group that holds any other byte. Returns the bytes written.
inline u32 DecodeWholeGroups(const u8* text, u64 length, u64* i, u8* out, u32 room) {
    const u32(&t)[4][256] = kBase64Placed.placed;
    u64 at = *i;
    u32 written = 0;
    while (length - at >= 4 && room - written >= 3) {
        const u8* g = text + at;
        u32 v = t[0][g[0]] | t[1][g[1]] | t[2][g[2]] | t[3][g[3]];
        if (v >= kNotBase64) break;
        out[written] = static_cast<u8>(v >> 16);
        out[written + 1] = static_cast<u8>(v >> 8);
        out[written + 2] = static_cast<u8>(v);
        written += 3;
        at += 4;
    }
    *i = at;
    return written;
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

u32 DecodeBase64BodyN(Base64ChunkState* state, const char* text, u64 length, u8* out, u32 maxBytes,
                      Base64Padding padding) {
    const u8* in = reinterpret_cast<const u8*>(text);
    u32 written = 0;
    u64 i = 0;
    if (state->count == kBase64Ended) {
        // Data past the padding: a reader that goes on would decode it.
        for (; i < length; i++)
            if (kBase64Table.value[in[i]] <= 63) {
                state->count = kBase64EndedBeforeMore;
                break;
            }
        return 0;
    }
    while (i < length && written < maxBytes && state->count < kBase64Ended) {
        // At a group boundary whole groups go four characters at a time;
        // line breaks, padding and stray bytes take the path below.
        if (state->count == 0) {
            u32 n = DecodeWholeGroups(in, length, &i, out + written, maxBytes - written);
            if (n > 0) {
                written += n;
                state->bits = 0;
                if (i == length || written == maxBytes) break;
            }
        }
        u8 c = in[i++];
        if (c == '=' && state->count >= 2) {
            if (padding == Base64Padding::kEndsGroup) {
                state->count = 0;
                state->bits = 0;
                continue;
            }
            state->count = kBase64Ended;
            return written + DecodeBase64BodyN(state, text + i, length - i, out + written, 0);
        }
        u32 v = kBase64Table.value[c];
        if (v > 63) continue;
        u8 byte;
        if (AddValue(state, v, &byte)) out[written++] = byte;
    }
    return written;
}

u32 DecodeBase64Chunk(Base64ChunkState* state, const char* text, u8* out, u32 maxBytes) {
    return DecodeBase64ChunkN(state, text, strlen(text), out, maxBytes);
}
