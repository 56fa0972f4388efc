#pragma once
// x86 branch-conversion filter (BCJ), decoding direction: the 32-bit
// operands of E8 (call) and E9 (jump) instructions, stored as absolute
// addresses by the encoder, are turned back into relative ones. The last
// four bytes of each piece are held back until the next piece arrives, so
// an instruction that crosses a piece boundary is converted exactly as if
// the whole stream had been filtered at once; only the final four bytes of
// the stream stay as stored.

#include "unpack/sevenzip/CMyStreamUnpack.h"

class CMyStreamUnpackBCJ : public CMyStreamUnpack {
public:
    static constexpr u32 kBufferSize = 65536;

    CMyStreamUnpackBCJ(CMyStream* source, u64 sourceStart, u64 outputLimit);
    ~CMyStreamUnpackBCJ() override;

    // Converts data[0, size) in place for a block that starts at stream
    // position ip, carrying the previous-mask state. Returns the bytes
    // finished; the rest (at most 4, or all of a block under 5 bytes) must
    // be offered again at the front of the next block.
    static u32 Convert(u8* data, u32 size, u32 ip, u32* state);

protected:
    u32 Produce(u8* dst, u32 count) override;
    bool ResetState() override;

private:
    u8* m_buffer = nullptr;
    u32 m_fill = 0;       // bytes held
    u32 m_converted = 0;  // of them, ready to deliver
    u32 m_index = 0;      // next byte to deliver
    u32 m_ip = 0;         // stream position of m_buffer[0]
    u32 m_state = 0;
    bool m_end = false;   // the source has ended
};
