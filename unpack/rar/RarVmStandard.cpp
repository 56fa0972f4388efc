// The standard filters of RAR 2.9 data, run natively: x86 call and jump
// addresses, Itanium branches, delta, RGB and audio prediction, and
// upper-case text. R4 holds the data size, R6 the bytes handed out so far.
// Every access stays inside the machine memory: the sizes are bounded
// first, and parameters that would lead outside the block leave it as it is.
#include <cstdlib>

#include "unpack/rar/RarVm.h"

namespace {

// Delta, Rgb, Audio and Upcase write their output right behind the input and store size as its
// position; E8, E8E9 and Itanium change the block in place and store nothing here.
constexpr u32 kResultPos = kRarVmGlobalAddr + 0x20;
constexpr u32 kResultSize = kRarVmGlobalAddr + 0x1C;

// Loads four bytes whatever the field's length, so bit position 124 reads bytes 15 to 18. bitCount
// must be at least 1, and the field must end within those 32 bits.
u32 ItaniumGetBits(const u8* data, u32 bitPos, u32 bitCount) {
    u32 at = bitPos / 8, bit = bitPos & 7;
    u32 field = u32(data[at]) | u32(data[at + 1]) << 8 | u32(data[at + 2]) << 16 | u32(data[at + 3]) << 24;
    return (field >> bit) & (0xFFFFFFFFu >> (32 - bitCount));
}

// field must already fit in bitCount bits, or the excess is ORed into its neighbours. The mask
// moves down a byte per round with ones filled in on top, so bits beyond the field keep their
// value.
void ItaniumSetBits(u8* data, u32 field, u32 bitPos, u32 bitCount) {
    u32 at = bitPos / 8, bit = bitPos & 7;
    u32 andMask = ~((0xFFFFFFFFu >> (32 - bitCount)) << bit);
    field <<= bit;
    for (u32 i = 0; i < 4; i++) {
        data[at + i] = u8((data[at + i] & andMask) | field);
        andMask = (andMask >> 8) | 0xFF000000u;
        field >>= 8;
    }
}

}  // namespace

void CRAR_VM::RunStandard(RarVmStandard type) {
    u8* mem = m_mem;
    const u32 size = m_r[4];
    switch (type) {
        case RarVmStandard::E8:
        case RarVmStandard::E8E9: {
            if (size >= kRarVmGlobalAddr || size < 4) break;
            const u32 fileSize = 0x1000000;
            const u8 second = type == RarVmStandard::E8E9 ? 0xE9 : 0xE8;
            // With the opcode byte taken, pos is at most size - 4, so the operand ends inside the
            // block.
            for (u32 pos = 0; pos < size - 4;) {
                u8 b = mem[pos++];
                if (b != 0xE8 && b != second) continue;
                // offset is the stream position just behind the opcode byte. An address below
                // fileSize becomes relative to it: 0x1000 at offset 0x201 is stored as 0xDFF. A
                // negative one that offset lifts to zero or more gains fileSize: -0x100 at 0x500
                // becomes 0xFFFF00.
                i32 offset = i32(pos + m_r[6]);
                i32 addr = i32(Load32(pos));
                if (addr < 0) {
                    if (i32(u32(addr) + u32(offset)) >= 0) Store32(pos, u32(addr) + fileSize);
                } else if (u32(addr) < fileSize) {
                    Store32(pos, u32(addr) - u32(offset));
                }
                // Passed over even when unchanged, so operand bytes are not taken for opcodes.
                pos += 4;
            }
            break;
        }
        case RarVmStandard::Itanium: {
            if (size >= kRarVmGlobalAddr || size < 21) break;
            static const u8 kMasks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
            // Counted in 16-byte bundles; it goes up for skipped bundles too.
            u32 fileOffset = u32(i32(m_r[6]) >> 4);
            for (u32 pos = 0; pos < size - 21; pos += 16, fileOffset++) {
                u8* bundle = mem + pos;
                i32 tmpl = i32(bundle[0] & 0x1F) - 0x10;
                if (tmpl < 0) continue;
                u8 mask = kMasks[tmpl];
                for (u32 slot = 0; slot <= 2; slot++) {
                    if (!(mask & (1u << slot))) continue;
                    // Slots of 41 bits follow the 5-bit template, so they start at bits 5, 46 and
                    // 87.
                    u32 start = slot * 41 + 5;
                    if (ItaniumGetBits(bundle, start + 37, 4) != 5) continue;
                    u32 target = ItaniumGetBits(bundle, start + 13, 20);
                    ItaniumSetBits(bundle, (target - fileOffset) & 0xFFFFF, start + 13, 20);
                }
            }
            break;
        }
        case RarVmStandard::Delta: {
            // Input and output together take 2 * size bytes, which must end below the global area.
            if (size >= kRarVmGlobalAddr / 2) break;
            u32 channels = m_r[0];
            // Without this cut a huge R0 would make size + ch wrap to a low address.
            if (channels > size) channels = size;
            Store32(kResultPos, size);
            u32 src = 0;
            for (u32 ch = 0; ch < channels; ch++) {
                u8 prev = 0;
                // The input holds whole channels in turn, the output interleaves them: with size 4
                // and 2 channels, input bytes 0 and 1 go to output 0 and 2. Subtraction is modulo
                // 256, so 1, 2 gives 255, 253.
                for (u32 dst = size + ch; dst < 2 * size; dst += channels) mem[dst] = prev = u8(prev - mem[src++]);
            }
            break;
        }
        case RarVmStandard::Rgb: {
            u32 width = m_r[0], posR = m_r[1];
            // A width below 3 or past the data, or a red position outside
            // 0..2, would reach outside the block: the block stays as it is.
            if (size >= kRarVmGlobalAddr / 2 || width < 3 || width > size || posR > 2) break;
            Store32(kResultPos, size);
            const u8* src = mem;
            u8* dst = mem + size;
            for (u32 ch = 0; ch < 3; ch++) {
                u32 prev = 0;
                for (u32 i = ch; i < size; i += 3) {
                    u32 predicted = prev;
                    if (i >= width) {
                        // Whichever of prev, upper and upperLeft lies closest to prev + upper -
                        // upperLeft is taken, ties in that order. For 10, 20 and 12 the estimate
                        // is 18, the distances are 8, 2 and 6, and 20 wins.
                        u32 upper = dst[i - width + 3], upperLeft = dst[i - width];
                        predicted = prev + upper - upperLeft;
                        i32 pa = abs(i32(predicted - prev)), pb = abs(i32(predicted - upper));
                        i32 pc = abs(i32(predicted - upperLeft));
                        if (pa <= pb && pa <= pc) predicted = prev;
                        else if (pb <= pc) predicted = upper;
                        else predicted = upperLeft;
                    }
                    dst[i] = u8(predicted - *src++);
                    prev = dst[i];
                }
            }
            // Must follow all three channels, as their prediction works on bytes that do not yet
            // have the middle one added.
            for (u32 i = posR; i + 2 < size; i += 3) {
                u8 g = dst[i + 1];
                dst[i] = u8(dst[i] + g);
                dst[i + 2] = u8(dst[i + 2] + g);
            }
            break;
        }
        case RarVmStandard::Audio: {
            if (size >= kRarVmGlobalAddr / 2) break;
            u32 channels = m_r[0];
            if (channels > size) channels = size;
            Store32(kResultPos, size);
            const u8* src = mem;
            u8* dst = mem + size;
            for (u32 ch = 0; ch < channels; ch++) {
                u32 prevByte = 0, dif[7] = {};
                i32 prevDelta = 0, d1 = 0, d2 = 0, d3, k1 = 0, k2 = 0, k3 = 0;
                for (u32 i = ch, byteCount = 0; i < size; i += channels, byteCount++) {
                    d3 = d2;
                    d2 = prevDelta - d1;
                    d1 = prevDelta;
                    // The sum is held in eighths, hence the factor 8 and the shift by 3. Weights
                    // and history start at zero for each channel.
                    u32 predicted = 8 * prevByte + u32(k1 * d1) + u32(k2 * d2) + u32(k3 * d3);
                    predicted = (predicted >> 3) & 0xFF;
                    u32 cur = *src++;
                    predicted -= cur;
                    dst[i] = u8(predicted);
                    prevDelta = i8(u8(predicted - prevByte));
                    prevByte = u8(predicted);
                    i32 d = i32(i8(u8(cur))) * 8;
                    dif[0] += u32(abs(d));
                    dif[1] += u32(abs(d - d1));
                    dif[2] += u32(abs(d + d1));
                    dif[3] += u32(abs(d - d2));
                    dif[4] += u32(abs(d + d2));
                    dif[5] += u32(abs(d - d3));
                    dif[6] += u32(abs(d + d3));
                    // Once per 32 bytes at most one weight moves a step, towards the smallest
                    // error total; a tie with dif[0] changes nothing. The weights stay within -17
                    // to 16.
                    if ((byteCount & 0x1F) == 0) {
                        u32 minDif = dif[0], numMinDif = 0;
                        dif[0] = 0;
                        for (u32 j = 1; j < 7; j++) {
                            if (dif[j] < minDif) minDif = dif[j], numMinDif = j;
                            dif[j] = 0;
                        }
                        switch (numMinDif) {
                            case 1: if (k1 >= -16) k1--; break;
                            case 2: if (k1 < 16) k1++; break;
                            case 3: if (k2 >= -16) k2--; break;
                            case 4: if (k2 < 16) k2++; break;
                            case 5: if (k3 >= -16) k3--; break;
                            case 6: if (k3 < 16) k3++; break;
                            default: break;
                        }
                    }
                }
            }
            break;
        }
        case RarVmStandard::Upcase: {
            if (size >= kRarVmGlobalAddr / 2) break;
            u32 src = 0, dst = size;
            while (src < size) {
                u8 b = mem[src++];
                // A 2 marks the next byte to be lowered by 32: 2, 0x61 gives 0x41, while 2, 2
                // gives a single 2. Output can thus be shorter than input, so its size is stored
                // too.
                if (b == 2 && (b = mem[src++]) != 2) b = u8(b - 32);
                mem[dst++] = b;
            }
            Store32(kResultSize, dst - size);
            Store32(kResultPos, size);
            break;
        }
        default: break;
    }
}
