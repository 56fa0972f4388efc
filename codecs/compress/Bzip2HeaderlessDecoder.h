#pragma once
// Decoder of the headerless bzip2 variant found in NSIS installers: no
// "BZh" stream header (block size 9 is taken), every block starts with the
// single byte 0x31 in place of the six-byte block signature and has neither
// a block CRC nor the randomised bit (the 24-bit origin pointer follows the
// 0x31 directly), and the stream ends with the single byte 0x17 in place of the
// six-byte end signature, without the combined CRC. No CRC is compared.
// The standard bzip2 library cannot read this, so the block decoding
// (Huffman, MTF, run lengths, BWT inverse, final run-length expansion) is
// done here. Reads untrusted data: every count and index is checked.

#include "core/text/SeqIo.h"
#include "core/winport/WinTypes.h"

class CBzip2HeaderlessDecoder {
public:
    // Results, with the bzip2 library's values.
    static constexpr i32 kStreamEnd = 4;
    static constexpr i32 kSequenceError = -1;  // data follows the end marker
    static constexpr i32 kMemoryError = -3;
    static constexpr i32 kDataError = -4;
    static constexpr i32 kWriteError = -6;     // the target took fewer bytes than offered
    static constexpr i32 kUnexpectedEnd = -7;  // the source ended inside the stream
    static constexpr i32 kOutputLimit = -8;    // more output than the caller allows

    static constexpr u32 kMaxBlock = 900000;   // block size 9

    CBzip2HeaderlessDecoder();
    ~CBzip2HeaderlessDecoder();
    CBzip2HeaderlessDecoder(const CBzip2HeaderlessDecoder&) = delete;
    CBzip2HeaderlessDecoder& operator=(const CBzip2HeaderlessDecoder&) = delete;

    // Decodes one headerless stream from source into target, writing at most
    // outputLimit bytes. Returns kStreamEnd when the end marker was reached
    // and the source holds nothing after it; otherwise one of the errors
    // above. Output written before a failure stays in the target.
    i32 Decode(CSeqRead* source, CSeqWrite* target, u64 outputLimit);

private:
    // Bit reader: -1 when the source is exhausted.
    i32 Bits(u32 count);
    bool Refill();
    // Makes the block buffer hold at least count symbols; false when
    // memory runs out.
    bool GrowBlock(u32 count);
    i32 DecodeBlock();
    i32 Emit(u8 byte);
    i32 FlushOutput();

    CSeqRead* m_source = nullptr;
    CSeqWrite* m_target = nullptr;
    u8* m_in = nullptr;     // input buffer
    u32 m_inPos = 0;
    u32 m_inLen = 0;
    u64 m_bitBuf = 0;
    u32 m_bitCount = 0;
    u8* m_out = nullptr;    // output buffer
    u32 m_outLen = 0;
    u64 m_limit = 0;
    u64 m_produced = 0;
    u32* m_tt = nullptr;    // block symbols, then the BWT links; grown as a block needs
    u32 m_ttCapacity = 0;   // symbols m_tt holds
};

// Convenience for callers holding the data in memory (and the fuzz target).
// Same results as CBzip2HeaderlessDecoder::Decode.
i32 Bzip2HeaderlessDecode(CSeqRead* source, CSeqWrite* target, u64 outputLimit);
