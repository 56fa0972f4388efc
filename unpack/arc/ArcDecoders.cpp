// The squeezed (Huffman tree) and LZW (crunched, squashed) decoders of ARC
// entries and squeezed files.
#include <cstdlib>

#include "unpack/arc/CUnpackArc.h"

namespace {

constexpr i32 kEndCode = -257;
constexpr u32 kMaxNodes = 256;
constexpr u32 kStackSize = 16384;

}  // namespace

i32 CUnpackArc::Unsqueeze() {
    // The data starts with a node count and two 16-bit children per node; a child is either a node
    // index or a negative leaf. Input that ends early is no error here, it just ends the output.
    i32 lo = ReadPackedByte(), hi = ReadPackedByte();
    if (lo < 0 || hi < 0) return kUnpackOk;
    u32 count = u32(lo) | u32(hi) << 8;
    if (count > kMaxNodes) return -1;
    i16 nodes[kMaxNodes][2];
    // With a count of 0 the root still exists, and the first bit read ends the data.
    nodes[0][0] = nodes[0][1] = kEndCode;
    for (u32 i = 0; i < count; i++)
        for (u32 side = 0; side < 2; side++) {
            i32 a = ReadPackedByte(), b = ReadPackedByte();
            if (a < 0 || b < 0) return kUnpackOk;  // the data ended: nothing to decode
            // The cast restores the sign: the bytes BE FF become -66, the leaf for byte 65.
            nodes[i][side] = i16(u16(u32(a) | u32(b) << 8));
        }
    u32 nodeCount = count == 0 ? 1 : count;
    i32 node = 0;
    for (;;) {
        i32 byte = ReadPackedByte();
        if (byte < 0) return kUnpackOk;
        // Bits are taken lowest first. The node carries over from byte to byte, as a code may
        // cross the boundary.
        for (u32 bit = 0; bit < 8; bit++) {
            node = nodes[node][(byte >> bit) & 1];
            if (node == kEndCode) return kUnpackOk;
            if (node < 0) {
                // A leaf: -1 to -256 stand for the bytes 0 to 255.
                if (node < -256) return -1;
                i32 rc = PutRle(u8(-node - 1));
                if (rc != kUnpackOk) return rc;
                node = 0;
            } else if (u32(node) >= nodeCount) {
                return -1;  // a child that was never read
            }
        }
    }
}

i32 CUnpackArc::Uncrunch() {
    // The leading byte gives the largest code width, and 12 is the one accepted.
    if (ReadPackedByte() != 12) return kUnpackUnknownMethod;
    return DecodeLzw(12, true);
}

i32 CUnpackArc::Unsquash() { return DecodeLzw(13, false); }

i32 CUnpackArc::DecodeLzw(u32 maxBits, bool rle) {
    const u32 tableSize = 1u << maxBits;
    u16* prefix = static_cast<u16*>(calloc(tableSize, sizeof(u16)));
    u8* suffix = static_cast<u8*>(calloc(tableSize, 1));
    u8* stack = static_cast<u8*>(malloc(kStackSize));
    if (prefix == nullptr || suffix == nullptr || stack == nullptr) {
        free(prefix), free(suffix), free(stack);
        return kUnpackNoMemory;
    }
    for (u32 c = 0; c < 256; c++) suffix[c] = u8(c);

    // Codes come in groups of as many bytes as the width has bits.
    u8 group[16];
    // New entries start at 257, because 256 is the clear code.
    u32 groupBits = 0, offset = 0, width = 9, maxCode = (1u << 9) - 1, freeCode = 257;
    bool clear = false;
    auto readCode = [&]() -> i32 {
        // A change of width or a clear drops the rest of the group, and the next code starts at a
        // fresh byte.
        if (clear || offset >= groupBits || freeCode > maxCode) {
            if (freeCode > maxCode) {
                width++;
                // At full width the limit is tableSize itself, which freeCode cannot exceed, so
                // the width stops growing.
                maxCode = width == maxBits ? tableSize : (1u << width) - 1;
            }
            if (clear) {
                width = 9;
                maxCode = (1u << 9) - 1;
                clear = false;
            }
            u32 got = 0;
            for (i32 b; got < width && (b = ReadPackedByte()) >= 0;) group[got++] = u8(b);
            if (got == 0) return -1;
            offset = 0;
            // One past the last bit at which a whole code can start: 9 bytes at width 9 give 64,
            // so codes start at 0, 9 and so on up to 63.
            groupBits = got * 8 - (width - 1);
        }
        u32 bitPos = offset;
        u32 v = 0;
        for (u32 i = 0; i < width; i++, bitPos++) {
            u32 at = bitPos >> 3;
            if (at < sizeof(group) && (group[at] >> (bitPos & 7)) & 1) v |= 1u << i;
        }
        offset += width;
        return i32(v);
    };
    auto put = [&](u8 b) { return rle ? PutRle(b) : PutByte(b); };

    i32 rc = kUnpackOk;
    i32 old = readCode();
    if (old >= 0) {
        u8 finChar = u8(old);
        rc = put(finChar);
        for (i32 code; rc == kUnpackOk && (code = readCode()) >= 0;) {
            if (code == 256) {
                for (u32 c = 0; c < 256; c++) prefix[c] = 0;
                clear = true;
                // One below the usual start, since the code read next still adds an entry. That
                // one lands in 256, and later entries begin at 257 again.
                freeCode = 256;
                // Read after clear is set, so it already has 9 bits.
                code = readCode();
                if (code < 0) break;
            }
            if (u32(code) > freeCode) {
                rc = kUnpackBadCrc;  // a code that is not defined yet
                break;
            }
            i32 in = code;
            u32 sp = 0;
            // The code names the entry about to be made: the old string plus its own first byte.
            // After a first code 65, code 257 gives 65, 65.
            if (u32(code) == freeCode) {
                stack[sp++] = finChar;
                code = old;
            }
            // The chain yields the string from its end, hence the stack. The limit leaves one slot
            // for the first byte and stops a chain that loops.
            while (code >= 256 && sp < kStackSize - 1) {
                stack[sp++] = suffix[code];
                code = prefix[code];
            }
            if (code >= 256) {
                rc = kUnpackBadCrc;  // a chain that does not end: damaged data
                break;
            }
            stack[sp++] = finChar = suffix[code];
            while (sp > 0 && rc == kUnpackOk) rc = put(stack[--sp]);
            // A full table stays as it is until a clear code.
            if (freeCode < tableSize) {
                prefix[freeCode] = u16(old);
                suffix[freeCode] = finChar;
                freeCode++;
            }
            // The saved code is needed here, as the walk has reduced code to a single byte.
            old = in;
        }
    }
    free(prefix), free(suffix), free(stack);
    return rc;
}
