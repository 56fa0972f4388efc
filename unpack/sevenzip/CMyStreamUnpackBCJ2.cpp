/*
 * Merges four inputs into one x86 code stream. Produce copies main bytes until a branch opcode
 * appears, asks DecodeBit whether its operand was moved out, and if so rebuilds it from the call
 * or jump input. The operand waits in m_pending, so it can be split over two calls. m_prev has to
 * follow the delivered bytes, because it selects both the opcode test and the probability.
 */
#include "unpack/sevenzip/CMyStreamUnpackBCJ2.h"

namespace {

constexpr u32 kTop = 1u << 24;
constexpr u32 kProbBits = 11;
constexpr u32 kMoveBits = 5;

bool IsJump(u8 prev, u8 b) { return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80); }

}  // namespace

bool CMyStreamUnpackBCJ2::Input::ReadByte(u8* b) {
    if (index == fill) {
        // The inputs may share one stream, so another input's read can have moved it since the
        // last refill.
        if (!SeekSourceTo(stream, position)) return false;
        fill = stream->Read(buffer, sizeof(buffer));
        index = 0;
        position += fill;
        if (fill == 0) return false;
    }
    *b = buffer[index++];
    return true;
}

CMyStreamUnpackBCJ2::CMyStreamUnpackBCJ2(CMyStream* const inputs[4], const u64 starts[4], u64 outputLimit)
    : CMyStreamUnpack(inputs[0], starts[0], outputLimit) {
    for (int i = 0; i < 4; i++) {
        m_inputs[i].stream = inputs[i];
        m_inputs[i].start = starts[i];
    }
    // Has to follow the loop, since rewinding copies each input's start.
    Restart();
}

u8 CMyStreamUnpackBCJ2::RangeByte() {
    u8 b = 0;
    // Past its end the coder reads zeros; damage then shows in the member's CRC.
    if (!m_inputs[3].ReadByte(&b)) b = 0;
    return b;
}

bool CMyStreamUnpackBCJ2::ResetState() {
    for (Input& in : m_inputs) in.Rewind();
    m_range = 0xFFFFFFFF;
    m_code = 0;
    // The code holds 32 bits, so the first of the five bytes is shifted out again.
    for (int i = 0; i < 5; i++) m_code = (m_code << 8) | RangeByte();
    for (u16& p : m_probs) p = 1 << (kProbBits - 1);
    m_prev = 0;
    m_pendingCount = 0;
    return true;
}

u32 CMyStreamUnpackBCJ2::DecodeBit(u16* probability) {
    // Splits the range by the chance of a 0 bit. A fresh probability of 1024 out of 2048 halves
    // it; a 0 then raises it to 1056, a 1 lowers it to 992.
    u32 bound = (m_range >> kProbBits) * *probability;
    u32 bit;
    if (m_code < bound) {
        m_range = bound;
        *probability = u16(*probability + (((1u << kProbBits) - *probability) >> kMoveBits));
        bit = 0;
    } else {
        m_range -= bound;
        m_code -= bound;
        *probability = u16(*probability - (*probability >> kMoveBits));
        bit = 1;
    }
    // One byte is enough: probabilities stay within 31 to 2017, so at least 8192 * 31 of the range
    // is left, and 256 times that is above kTop.
    if (m_range < kTop) {
        m_range <<= 8;
        m_code = (m_code << 8) | RangeByte();
    }
    return bit;
}

u32 CMyStreamUnpackBCJ2::Produce(u8* dst, u32 count) {
    u32 out = 0;
    while (out < count) {
        if (m_pendingCount != 0) {
            dst[out++] = m_pending[4 - m_pendingCount];
            m_pendingCount--;
            continue;
        }
        u8 b;
        if (!m_inputs[0].ReadByte(&b)) break;
        dst[out++] = b;
        if (!IsJump(m_prev, b)) {
            m_prev = b;
            continue;
        }
        u16* probability = b == 0xE8 ? &m_probs[m_prev] : b == 0xE9 ? &m_probs[256] : &m_probs[257];
        if (DecodeBit(probability) == 0) {
            m_prev = b;
            continue;
        }
        Input& source = b == 0xE8 ? m_inputs[1] : m_inputs[2];
        u32 address = 0;
        for (int i = 0; i < 4; i++) {
            u8 a;
            if (!source.ReadByte(&a)) return out;  // the address input ran out
            address = (address << 8) | a;
        }
        // Relative to the end of the 5-byte instruction whose opcode was
        // the byte just delivered.
        u32 opcodeEnd = u32(m_produced + out) + 4;
        // With E8 as the stream's first byte, out is 1 and the end is 5, so address 0x105 gives
        // 0x100, delivered as 00 01 00 00.
        u32 dest = address - opcodeEnd;
        for (int i = 0; i < 4; i++) m_pending[i] = u8(dest >> (8 * i));
        m_pendingCount = 4;
        m_prev = u8(dest >> 24);
    }
    return out;
}
