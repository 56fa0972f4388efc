#pragma once
// The four-input x86 branch filter BCJ2, decoding direction. Bytes come from
// the main input; after E8, E9 or 0F 80..0F 8F one bit, range-decoded from
// the fourth input, tells whether a converted address follows. A converted
// address is read big-endian from the call input (after E8) or the jump
// input and delivered little-endian, relative to the end of the instruction.
// Each input is read from its own start position.

#include "unpack/sevenzip/CMyStreamUnpack.h"

class CMyStreamUnpackBCJ2 : public CMyStreamUnpack {
public:
    // inputs: main, call, jump and range-coder streams, read from starts.
    CMyStreamUnpackBCJ2(CMyStream* const inputs[4], const u64 starts[4], u64 outputLimit);

protected:
    u32 Produce(u8* dst, u32 count) override;
    bool ResetState() override;

private:
    // One input, read in small pieces at its own position.
    struct Input {
        CMyStream* stream = nullptr;
        u64 start = 0;
        u64 position = 0;
        u8 buffer[4096];
        u32 fill = 0;
        u32 index = 0;
        bool ReadByte(u8* b);
        void Rewind() {
            position = start;
            fill = index = 0;
        }
    };

    // Decodes one bit with the probability.
    u32 DecodeBit(u16* probability);
    u8 RangeByte();

    Input m_inputs[4];  // main, call, jump, range coder
    u32 m_range = 0;
    u32 m_code = 0;
    u16 m_probs[258];   // 256 for E8 by previous byte, E9, conditional jumps
    u8 m_prev = 0;
    u8 m_pending[4] = {};
    u32 m_pendingCount = 0;  // address bytes still to deliver
};
