/*
 * Unpacks LZNT1 data chunk by chunk into a fixed buffer. The outer function reads each chunk's
 * two-byte header, copies stored chunks and passes compressed ones to the chunk decoder, which
 * advances the shared output position. Either one stops at the first error, and the bytes written
 * so far are still reported.
 */
#include "codecs/compress/Lznt1.h"

#include <cstring>

namespace {

constexpr u16 kChunkUncompressed = 0x3;
constexpr u16 kChunkCompressed = 0xB;

// Decodes one compressed chunk [in, end) into output from *outPos.
i32 DecodeChunk(u8* output, u32 outputSize, u32* outPos, const u8* in, const u8* end) {
    const u32 chunkStart = *outPos;
    u32 out = *outPos;
    i32 rc = kLznt1Ok;
    while (in < end && rc == kLznt1Ok) {
        u8 flags = *in++;
        // Flag bits are used lowest first, one per item; the last group may end early with the
        // data.
        for (u32 item = 0; item < 8 && in < end; item++, flags >>= 1) {
            if (!(flags & 1)) {
                if (out == outputSize) { rc = kLznt1OutputFull; break; }
                output[out++] = *in++;
                continue;
            }
            if (end - in < 2) { rc = kLznt1Malformed; break; }
            u32 value = static_cast<u32>(in[0]) | static_cast<u32>(in[1]) << 8;
            in += 2;
            // The further the chunk's output has come, the more bits the
            // offset takes from the length: 4/12 up to 16 bytes, then one
            // more for each doubling.
            u32 lengthBits = 12;
            for (u32 d = out - chunkStart - (out > chunkStart ? 1 : 0); d >= 16; d >>= 1) lengthBits--;
            // With 20 bytes out, lengthBits is 11, so value 0x1802 means offset 4 and length 5.
            u32 offset = (value >> lengthBits) + 1;
            u32 length = (value & ((1u << lengthBits) - 1)) + 3;
            // References stay within the chunk's own output, so a chunk cannot begin with one: the
            // smallest offset is 1.
            if (offset > out - chunkStart) { rc = kLznt1Malformed; break; }
            // Byte by byte: the copy may overlap what it produces.
            for (u32 k = 0; k < length; k++) {
                if (out == outputSize) { rc = kLznt1OutputFull; break; }
                output[out] = output[out - offset];
                out++;
            }
            if (rc != kLznt1Ok) break;
        }
    }
    *outPos = out;
    return rc;
}

}  // namespace

i32 Lznt1Decompress(u8* output, u32 outputSize, const u8* input, u32 inputSize, u32* produced) {
    u32 out = 0;
    u32 pos = 0;
    i32 rc = kLznt1Ok;
    // pos never passes inputSize, so the difference cannot wrap.
    while (inputSize - pos >= 2) {
        u16 header = static_cast<u16>(input[pos] | input[pos + 1] << 8);
        pos += 2;
        // The low 12 bits hold the size less one, the top 4 the kind: 0xB003 is a compressed chunk
        // of 4 data bytes.
        u32 size = (header & 0x0fffu) + 1;
        if (size > inputSize - pos) { rc = kLznt1Malformed; break; }
        const u8* data = input + pos;
        pos += size;
        u16 kind = header >> 12;
        if (kind == kChunkUncompressed) {
            // A stored chunk that does not fit is still copied as far as there is room.
            u32 n = size <= outputSize - out ? size : outputSize - out;
            if (n) memcpy(output + out, data, n);
            out += n;
            if (n < size) { rc = kLznt1OutputFull; break; }
        } else if (kind == kChunkCompressed) {
            rc = DecodeChunk(output, outputSize, &out, data, data + size);
            if (rc != kLznt1Ok) break;
        } else {
            rc = kLznt1Malformed;
            break;
        }
    }
    *produced = out;
    return rc;
}
