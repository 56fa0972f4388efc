/*
 * Turns x86 call and jump operands back in a 64 KiB buffer. Produce fills the buffer from the
 * source, lets Convert rewrite it in place and delivers only the bytes Convert has finished. The
 * unfinished tail moves to the front before the next read, with m_ip and m_state carrying the
 * stream position and the recent opcodes over the boundary.
 */
#include "unpack/sevenzip/CMyStreamUnpackBCJ.h"

#include <cstdlib>
#include <cstring>

namespace {

// The top byte of an operand that the encoder converted: 00 or FF.
bool IsNearAddressByte(u8 b) { return b == 0 || b == 0xFF; }

// Indexed by the mask, whose bits mark unconverted E8/E9 bytes among the three before this one.
// Only masks 0, 1, 2 and 4, at most one such byte, allow a conversion.
const u8 kMaskAllowed[8] = {1, 1, 1, 0, 1, 0, 0, 0};
const u8 kMaskBit[8] = {0, 1, 2, 2, 3, 3, 3, 3};

}  // namespace

CMyStreamUnpackBCJ::CMyStreamUnpackBCJ(CMyStream* source, u64 sourceStart, u64 outputLimit)
    : CMyStreamUnpack(source, sourceStart, outputLimit) {
    m_buffer = static_cast<u8*>(malloc(kBufferSize));
    Restart();
}

CMyStreamUnpackBCJ::~CMyStreamUnpackBCJ() { free(m_buffer); }

bool CMyStreamUnpackBCJ::ResetState() {
    m_fill = m_converted = m_index = m_ip = m_state = 0;
    m_end = false;
    return m_buffer != nullptr;
}

u32 CMyStreamUnpackBCJ::Convert(u8* data, u32 size, u32 ip, u32* state) {
    if (size < 5) return 0;
    u32 mask = *state & 7;
    u32 pos = 0;
    u32 prevPos = ~0u;  // position of the last E8/E9 seen, relative to data
    ip += 5;
    // An opcode needs its four operand bytes inside the block. The size check above keeps this
    // subtraction from wrapping.
    const u32 limit = size - 4;
    for (;;) {
        while (pos < limit && (data[pos] & 0xFE) != 0xE8) pos++;
        if (pos >= limit) break;
        u8* p = data + pos;
        u32 gap = pos - prevPos;
        if (gap > 3) {
            mask = 0;
        } else {
            mask = (mask << (gap - 1)) & 7;
            if (mask != 0) {
                u8 b = p[4 - kMaskBit[mask]];
                if (!kMaskAllowed[mask] || IsNearAddressByte(b)) {
                    prevPos = pos;
                    mask = ((mask << 1) & 7) | 1;
                    pos++;
                    continue;
                }
            }
        }
        prevPos = pos;
        if (IsNearAddressByte(p[4])) {
            u32 src = u32(p[4]) << 24 | u32(p[3]) << 16 | u32(p[2]) << 8 | p[1];
            u32 dest;
            // With an earlier opcode close by, the result is accepted only if the byte kMaskBit
            // selects is not 00 or FF. Otherwise that byte and the bits below it are inverted and
            // the position is subtracted again.
            for (;;) {
                dest = src - (ip + pos);
                if (mask == 0) break;
                u32 index = kMaskBit[mask] * 8;
                u8 b = u8(dest >> (24 - index));
                if (!IsNearAddressByte(b)) break;
                src = dest ^ ((1u << (32 - index)) - 1);
            }
            // Bit 24 is spread over the top byte, giving 00 or FF.
            p[4] = u8(~(((dest >> 24) & 1) - 1));
            p[3] = u8(dest >> 16);
            p[2] = u8(dest >> 8);
            p[1] = u8(dest);
            pos += 5;
        } else {
            mask = ((mask << 1) & 7) | 1;
            pos++;
        }
    }
    // Ages the mask to the block's end: mask 1 with the last opcode 2 bytes back becomes 2.
    u32 gap = pos - prevPos;
    *state = gap > 3 ? 0 : (mask << (gap - 1)) & 7;
    return pos;
}

u32 CMyStreamUnpackBCJ::Produce(u8* dst, u32 count) {
    u32 out = 0;
    while (out < count) {
        if (m_index < m_converted) {
            u32 n = m_converted - m_index;
            if (n > count - out) n = count - out;
            memcpy(dst + out, m_buffer + m_index, n);
            m_index += n;
            out += n;
            continue;
        }
        // Keep the unfinished tail at the front and refill behind it.
        u32 tail = m_fill - m_converted;
        memmove(m_buffer, m_buffer + m_converted, tail);
        // Must come before m_converted is cleared, or later operands would be computed from the
        // wrong position.
        m_ip += m_converted;
        m_fill = tail;
        m_converted = m_index = 0;
        if (m_end) {
            if (m_fill == 0) break;
            m_converted = m_fill;  // the stream's last bytes stay as stored
            continue;
        }
        u32 want = kBufferSize - m_fill;
        u32 got = ReadSource(m_buffer + m_fill, want);
        m_fill += got;
        if (got < want) m_end = true;
        m_converted = Convert(m_buffer, m_fill, m_ip, &m_state);
        // No more input can complete an instruction, so the held-back bytes are released
        // unconverted.
        if (m_end) m_converted = m_fill;
    }
    return out;
}
