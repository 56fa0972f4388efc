#include "codecs/compress/LzmaStreamDecoder.h"

#include <cstdlib>
#include <cstring>

#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kMaxPropertiesByte = 225;          // 9 * 5 * 5 combinations of lc, lp, pb
constexpr u64 kMaxProbabilityBytes = 33554431;
constexpr u32 kMaxDictionary = 268435456;       // 256 MiB

}  // namespace

void LzmaStreamDecoder::Init() {
    nextIn = nullptr;
    inLeft = 0;
    nextOut = nullptr;
    outSpace = 0;
    decodedCount = 0;
    finished = 0;
    outputLimit = kNoLimit;
    m_headerFill = 0;
    m_total = 0;
    m_failed = false;
}

void LzmaStreamDecoder::Free() {
    if (m_coderLive) lzma_end(&m_stream);
    m_stream = LZMA_STREAM_INIT;
    m_coderLive = false;
}

i32 LzmaStreamDecoder::StartCoder() {
    u8 d = m_header[0];
    if (d >= kMaxPropertiesByte) return kInvalid;
    m_pb = d / 45;
    m_lp = (d % 45) / 9;
    m_lc = d % 9;
    u64 probabilityBytes = (1846 + (768ull << (m_lc + m_lp))) * 2;
    if (probabilityBytes > kMaxProbabilityBytes) return kInvalid;
    m_dictSize = static_cast<u32>(m_header[1]) | static_cast<u32>(m_header[2]) << 8 |
                 static_cast<u32>(m_header[3]) << 16 | static_cast<u32>(m_header[4]) << 24;
    if (m_dictSize == 0 || m_dictSize > kMaxDictionary) return kInvalid;

    memset(&m_options, 0, sizeof(m_options));
    // liblzma's smallest dictionary is 4 KiB; a larger window decodes a
    // smaller one's data the same way. A stream capped by outputLimit never
    // reaches back further than its own output (at most the limit and the
    // one byte past it), so its window need not be larger: a tiny stream
    // that declares 256 MiB does not make liblzma reserve and clear them.
    u64 window = m_dictSize;
    if (outputLimit != kNoLimit && outputLimit < window - 1) window = outputLimit + 1;
    m_options.dict_size = window < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : static_cast<u32>(window);
    m_options.lc = m_lc;
    m_options.lp = m_lp;
    m_options.pb = m_pb;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &m_options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Re-initialising a live stream lets liblzma keep its allocations when
    // they still fit.
    lzma_ret rc = lzma_raw_decoder(&m_stream, filters);
    m_coderLive = true;
    return rc == LZMA_OK ? kOk : kInvalid;
}

i32 LzmaStreamDecoder::Decode() {
    if (m_failed) return kInvalid;
    if (finished) return kOk;
    while (m_headerFill < 5) {
        if (inLeft == 0) return kOk;
        m_header[m_headerFill++] = *nextIn++;
        inLeft--;
        if (m_headerFill == 5 && StartCoder() != kOk) {
            m_failed = true;
            return kInvalid;
        }
    }
    if (outSpace == 0) return kOk;

    // Offer one byte beyond the limit so that passing it shows.
    u64 room = outSpace;
    if (outputLimit != kNoLimit && outputLimit - m_total < room) room = outputLimit - m_total + 1;
    m_stream.next_in = nextIn;
    m_stream.avail_in = inLeft;
    m_stream.next_out = nextOut;
    m_stream.avail_out = static_cast<size_t>(room);
    lzma_ret rc = lzma_code(&m_stream, LZMA_RUN);
    u32 consumed = inLeft - static_cast<u32>(m_stream.avail_in);
    u32 produced = static_cast<u32>(room - m_stream.avail_out);
    nextIn += consumed;
    inLeft -= consumed;
    nextOut += produced;
    outSpace -= produced;
    decodedCount += produced;
    m_total += produced;
    if (m_total > outputLimit) {
        // Hand back only the bytes within the limit.
        u32 excess = static_cast<u32>(m_total - outputLimit);
        nextOut -= excess;
        outSpace += excess;
        decodedCount -= excess;
        m_total = outputLimit;
        m_failed = true;
        return kOutputLimit;
    }
    if (rc == LZMA_STREAM_END) {
        finished = -1;
        return kOk;
    }
    // LZMA_BUF_ERROR only says no progress was possible with what was offered.
    if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
        m_failed = true;
        return kInvalid;
    }
    return kOk;
}

i32 LzmaStreamDecoder::Finish() {
    return finished ? 1 : Decode();
}

i32 CMyStream::LzmaDecodeTo(CMyStream* target, u64 outputLimit) {
    constexpr u32 kInSize = 32768;
    constexpr u32 kOutSize = 131072;
    u8* in = static_cast<u8*>(malloc(kInSize));
    u8* out = static_cast<u8*>(malloc(kOutSize));
    i32 result = -1;
    LzmaStreamDecoder decoder;
    decoder.Init();
    decoder.outputLimit = outputLimit;
    bool sourceEnded = false;
    if (in && out) {
        for (;;) {
            // Keep the unconsumed input at the front and top the buffer up.
            if (decoder.inLeft && decoder.nextIn != in) memmove(in, decoder.nextIn, decoder.inLeft);
            decoder.nextIn = in;
            if (!sourceEnded && decoder.inLeft < kInSize) {
                u32 n = Read(in + decoder.inLeft, kInSize - decoder.inLeft);
                if (n == 0) sourceEnded = true;
                decoder.inLeft += n;
            }
            decoder.nextOut = out;
            decoder.outSpace = kOutSize;
            u32 inBefore = decoder.inLeft;
            i32 rc = decoder.Decode();
            u32 produced = kOutSize - decoder.outSpace;
            if (produced && target->Write(out, produced) != produced) break;
            if (rc != LzmaStreamDecoder::kOk) break;
            if (decoder.finished) {
                result = 0;
                break;
            }
            // A stream without end marker ends with its source; one cut
            // inside the property bytes is invalid.
            if (sourceEnded && produced == 0 && decoder.inLeft == inBefore) {
                if (decoder.HasProperties()) result = 0;
                break;
            }
        }
    }
    decoder.Free();
    free(in);
    free(out);
    return result;
}
