#pragma once
// LZX folders: LZ77 over a window of 2^15 to 2^21 bytes with three repeated
// offsets, Huffman-coded verbatim and aligned-offset blocks, uncompressed
// blocks, 32,768-byte output frames and the x86 call translation of the
// output. Reads compressed bytes from the archive through the adapter:
// untrusted input, every table and match checked.

#include "unpack/cab/CUnCabIO.h"
#include "unpack/cab/CabHuffman.h"

class CUnCabLZX : public CUnCabDecompress {
public:
    ~CUnCabLZX() override;
    // False without an adapter, with window bits outside 15..21 or a
    // buffer size of 0. outputLength 0: not known yet.
    bool Init(CUnCabIO* io, CMyStream* input, CMyStream* output, u32 windowBits, u32 resetInterval, u32 bufferSize,
              u64 outputLength);
    // The total number of bytes the stream produces.
    void SetOutputLength(u64 length) { m_outputLength = length; }
    // 0; -9 negative count; -10 short write; -11 input ended; -8 corrupt
    // data, or more bytes asked for than the stream holds (0 with what
    // there is when shortEnd is set).
    i32 Decompress(i64 count, bool shortEnd) override;

private:
    static constexpr u32 kMainMax = 256 + 8 * 50;
    static constexpr u32 kLengthSymbols = 249;
    static constexpr u32 kSpare = 64;

    bool Refill();
    bool NeedBits(u32 n);
    u32 GetBits(u32 n);
    bool ReadSymbol(const CabHuffTable* table, u32* symbol);
    bool ReadRawByte(u8* byte);
    bool ReadLengths(u8* lengths, u32 first, u32 last);
    bool ReadBlockHeader();
    i32 DecodeRun(u32 planned);
    i32 DecodeFrame(u32 frameSize);
    i32 Fail(i32 code) { return m_error = code; }
    i32 HandOut(i64* count);

    CUnCabIO* m_io = nullptr;
    CMyStream* m_in = nullptr;
    CMyStream* m_out = nullptr;
    u8* m_window = nullptr;
    u32 m_windowSize = 0, m_windowPos = 0, m_framePos = 0, m_frameCounter = 0;
    u64 m_outputLength = 0, m_bytesOutput = 0;
    u32 m_resetInterval = 0;
    u32 m_r0 = 1, m_r1 = 1, m_r2 = 1;
    u32 m_blockType = 0, m_blockLength = 0, m_blockRemaining = 0;
    bool m_headerRead = false, m_intelStarted = false;
    i32 m_intelFileSize = 0;
    i32 m_intelPosition = 0;
    u32 m_slots = 0, m_mainElements = 0;
    u32 m_positionBase[51];
    u8 m_positionExtra[51];
    u8 m_mainLengths[kMainMax + kSpare];
    u8 m_lengthLengths[kLengthSymbols + kSpare];
    u8 m_alignedLengths[8];
    CabHuffTable m_mainTable, m_lengthTable, m_alignedTable, m_preTable;
    u8* m_input = nullptr;
    u32 m_inSize = 0, m_inPos = 0, m_inEnd = 0;
    bool m_inputEnded = false;
    u64 m_bitBuffer = 0;
    u32 m_bitCount = 0;
    u8 m_raw[4];  // whole words left in the bit buffer when an uncompressed block starts
    u32 m_rawPos = 0, m_rawEnd = 0;
    u8* m_frameBuffer = nullptr;
    const u8* m_outSource = nullptr;
    u32 m_outPos = 0, m_outEnd = 0;
    i32 m_error = 0;
};
