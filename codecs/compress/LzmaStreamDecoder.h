#pragma once
// Resumable decoder of raw LZMA streams (5 property bytes: lc/lp/pb and the
// little-endian dictionary size, then the range-coded data up to the end
// marker). The caller offers input and output buffers of any size, down to
// one byte each, and calls Decode again as it supplies more; archive member
// streams hand it their read buffers directly. The property bytes are
// checked here; the range decoding runs on liblzma's raw LZMA1 decoder,
// whose state (probabilities, dictionary) is kept and reused across Init
// while the properties stay the same. liblzma takes lc + lp up to 4 only;
// streams with larger values are reported as invalid.

#include <lzma.h>

#include "core/winport/WinTypes.h"

struct LzmaStreamDecoder {
    static constexpr u64 kNoLimit = ~0ull;
    static constexpr i32 kOk = 0;
    static constexpr i32 kInvalid = -1;       // invalid data or no memory; do not call again
    static constexpr i32 kOutputLimit = -2;   // more output than outputLimit; do not call again

    // Set by the caller; advanced as input is consumed.
    const u8* nextIn = nullptr;
    u32 inLeft = 0;
    // Set by the caller; advanced as output is produced.
    u8* nextOut = nullptr;
    u32 outSpace = 0;
    u32 decodedCount = 0;  // bytes produced since the stream start (low 32 bits)
    i32 finished = 0;      // -1 once the end marker has been decoded
    // The stream may produce at most this many bytes; set before the first
    // Decode, it also bounds the window liblzma allocates.
    u64 outputLimit = kNoLimit;

    LzmaStreamDecoder() = default;
    ~LzmaStreamDecoder() { Free(); }
    LzmaStreamDecoder(const LzmaStreamDecoder&) = delete;
    LzmaStreamDecoder& operator=(const LzmaStreamDecoder&) = delete;

    // Starts a new stream: counts zero, not finished, no limit. Allocations of
    // an earlier stream are kept for reuse.
    void Init();
    // Decodes as far as input and output space allow. kOk: the input is used
    // up, the output space is full, or the end marker was reached (finished
    // -1); call again with more. kInvalid / kOutputLimit: stop.
    i32 Decode();
    // 1 when already finished, else Decode().
    i32 Finish();
    // Frees the decoder state.
    void Free();
    // True once the 5 property bytes have been read.
    bool HasProperties() const { return m_headerFill == 5; }

private:
    i32 StartCoder();

    u8 m_header[5] = {};
    u32 m_headerFill = 0;
    u32 m_lc = 0, m_lp = 0, m_pb = 0;
    u32 m_dictSize = 0;
    u64 m_total = 0;
    bool m_failed = false;
    bool m_coderLive = false;  // m_stream holds liblzma state (possibly of an earlier stream)
    lzma_stream m_stream = LZMA_STREAM_INIT;
    lzma_options_lzma m_options{};
};
