#pragma once
// Quantum folders: LZ77 over a window of 2^10 to 2^21 bytes with literals,
// match positions and lengths coded by an adaptive arithmetic coder that
// restarts every 32,768-byte frame at the next 0xFF byte of the input.
// Reads compressed bytes from the archive through the adapter: untrusted
// input, every match checked against the window.

#include "unpack/cab/CUnCabIO.h"

struct QuantumModel {
    static constexpr u32 kMaxSymbols = 64;
    u16 rescalesLeft = 4;
    u16 symbols = 0;
    u16 symbol[kMaxSymbols + 1];
    u16 cumulative[kMaxSymbols + 1];  // [0] is the total, [symbols] is 0

    void Init(u32 count, u32 first);
};

// Rescales the model after its total passed its limit: halving on most
// updates, a rebuild sorted by frequency on the 4th and every 50th after.
void QtmUpdateModel(QuantumModel* model);

class CUnCabQTM : public CUnCabDecompress {
public:
    ~CUnCabQTM() override;
    // False without an adapter, with window bits outside 10..21 or a
    // buffer size of 0.
    bool Init(CUnCabIO* io, CMyStream* input, CMyStream* output, u32 windowBits, u32 bufferSize);
    // 0; -9 negative count; -10 short write; -11 input ended; -8 corrupt
    // data or output beyond a window smaller than a frame.
    i32 Decompress(i64 count, bool shortEnd) override;

private:
    bool NeedBits(u32 n);
    u32 GetBits(u32 n);
    bool DecodeSymbol(QuantumModel* model, u32* symbol);
    bool SkipToMarker();
    i32 Fail(i32 code) { return m_error = code; }
    i32 HandOut(i64* count);

    CUnCabIO* m_io = nullptr;
    CMyStream* m_in = nullptr;
    CMyStream* m_out = nullptr;
    u8* m_window = nullptr;
    u32 m_windowSize = 0, m_windowPos = 0, m_frameStart = 0;
    u32 m_outPos = 0, m_outEnd = 0;
    u8* m_input = nullptr;
    u32 m_inSize = 0, m_inPos = 0, m_inEnd = 0;
    u64 m_bitBuffer = 0;
    u32 m_bitCount = 0;
    u16 m_high = 0, m_low = 0, m_code = 0;
    bool m_headerRead = false;
    i32 m_error = 0;
    u32 m_positionBase[42];
    u8 m_positionExtra[42];
    u16 m_lengthBase[27];
    u8 m_lengthExtra[27];
    QuantumModel m_literal[4], m_position4, m_position5, m_position6, m_length6, m_selector;
};
