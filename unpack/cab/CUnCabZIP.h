#pragma once
// MSZIP folders: every data block holds "CK" and a deflate stream that
// produces one frame of at most 32,768 bytes; a frame may refer back into
// the previous one. Reads compressed bytes from the archive through the
// adapter: untrusted input, every code and length checked.

#include "unpack/cab/CUnCabIO.h"
#include "unpack/cab/CabHuffman.h"

class CUnCabZIP : public CUnCabDecompress {
public:
    CUnCabZIP();
    ~CUnCabZIP() override;
    // False without an adapter, a window or with a buffer size of 0.
    bool Init(CUnCabIO* io, CMyStream* input, CMyStream* output, u32 bufferSize, bool repair);
    // 0; -9 negative count; -10 short write; -11 input ended (the part of
    // the frame decoded so far is written first); -8 corrupt data.
    i32 Decompress(i64 count, bool shortEnd) override;

private:
    static constexpr u32 kWindowSize = 32768;
    i32 Inflate();
    i32 InflateStored();
    i32 InflateCodes(const CabHuffTable* literals, const CabHuffTable* distances);
    i32 ReadDynamicTables();
    bool FindSignature();
    // The bit reader and the window writer run per symbol: inline.
    // Makes at least bits bits available (at most 24).
    bool Fill(u32 bits) {
        while (m_bitCount < bits) {
            u8 b;
            if (!NextByte(&b)) return false;
            m_bitBuffer |= u32(b) << m_bitCount;
            m_bitCount += 8;
        }
        return true;
    }
    bool NextByte(u8* byte) {
        if (m_inPos == m_inEnd && !Refill()) return false;
        *byte = m_input[m_inPos++];
        return true;
    }
    bool Refill();
    u32 Bits(u32 n) {
        u32 v = m_bitBuffer & ((1u << n) - 1);
        m_bitBuffer >>= n;
        m_bitCount -= n;
        return v;
    }
    bool PutByte(u8 byte) {
        if (m_frameOutput + m_windowPos >= kWindowSize) return false;
        m_window[m_windowPos++] = byte;
        if (m_windowPos == kWindowSize) {
            m_windowPos = 0;
            m_frameOutput += kWindowSize;
        }
        return true;
    }
    i32 WriteOut(u32 count);

    CUnCabIO* m_io = nullptr;
    CMyStream* m_in = nullptr;
    CMyStream* m_out = nullptr;
    u8* m_window = nullptr;
    u32 m_windowPos = 0;
    u32 m_frameOutput = 0;  // bytes of the current frame counted by window wraps
    u32 m_outPos = 0, m_outEnd = 0;
    u8* m_input = nullptr;
    u32 m_inSize = 0, m_inPos = 0, m_inEnd = 0;
    u32 m_bitBuffer = 0, m_bitCount = 0;
    bool m_repair = false;
    i32 m_error = 0;
    u8 m_lengths[288 + 32];
    CabHuffTable m_literalTable;
    CabHuffTable m_distanceTable;
    CabHuffTable m_codeTable;
};
