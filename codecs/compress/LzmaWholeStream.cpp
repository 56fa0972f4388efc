/*
 * Decodes a headered LZMA or LZMA2 stream from one stream object into another in small pieces.
 * Both entry points turn the 13-byte header into liblzma filter options and an expected size, then
 * share one loop that refills input, runs the coder and writes output until the size is reached,
 * an end marker comes or something fails. The source must stand at the header, and because input
 * is read in pieces, it can be left past the end of the compressed data.
 */
#include "codecs/compress/LzmaWholeStream.h"

#include <lzma.h>

#include <cstring>

#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kPiece = 2048;
constexpr u64 kUnknownSize = ~0ull;
constexpr u64 kLargestDictionary = (1ull << 30) + (1ull << 29);  // liblzma's largest window

// The window never needs to exceed the data; this keeps a hostile header
// from reserving memory for nothing.
u32 FitDictionary(u64 dict, u64 unpackedSize) {
    // An unknown size is all ones, so it never shrinks the dictionary. A size of 100 gives 100,
    // which the next line lifts to liblzma's 4096-byte minimum.
    if (unpackedSize < dict) dict = unpackedSize;
    if (dict < LZMA_DICT_SIZE_MIN) dict = LZMA_DICT_SIZE_MIN;
    if (dict > kLargestDictionary) dict = kLargestDictionary;
    return static_cast<u32>(dict);
}

u64 LoadLe(const u8* p, u32 n) {
    u64 v = 0;
    // Runs from the highest byte down, so p[0] ends in the low bits.
    for (u32 i = n; i-- > 0;) v = v << 8 | p[i];
    return v;
}

// Ends the liblzma state on every return.
struct CoderGuard {
    lzma_stream stream = LZMA_STREAM_INIT;
    ~CoderGuard() { lzma_end(&stream); }
};

i32 MapError(lzma_ret rc) {
    switch (rc) {
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        return kLzmaErrorMemory;
    case LZMA_OPTIONS_ERROR:
        return kLzmaErrorUnsupported;
    default:
        return kLzmaErrorData;
    }
}

// Runs the raw decoder over the rest of the source in 2048-byte pieces.
i32 DecodeRaw(CMyStream* source, CMyStream* target, const lzma_filter* filters, u64 unpackedSize,
              u64 outputLimit) {
    CoderGuard coder;
    lzma_ret rc = lzma_raw_decoder(&coder.stream, filters);
    if (rc != LZMA_OK) return MapError(rc);
    u8 in[kPiece];
    u8 out[kPiece];
    bool lastPiece = false;
    u64 produced = 0;
    for (;;) {
        // Tested before any read, so a size of 0 succeeds at once and a known size needs no end
        // marker.
        if (unpackedSize != kUnknownSize && produced == unpackedSize) return kLzmaOk;
        // Refill only when everything is consumed: next_in points into this same buffer.
        if (coder.stream.avail_in == 0 && !lastPiece) {
            u32 n = source->Read(in, kPiece);
            if (n == 0) lastPiece = true;
            coder.stream.next_in = in;
            coder.stream.avail_in = n;
        }
        // Never ask for more than is still due, so data after the stream
        // (or a missing end marker with a known size) does not matter.
        u64 room = kPiece;
        if (unpackedSize != kUnknownSize && unpackedSize - produced < room) room = unpackedSize - produced;
        coder.stream.next_out = out;
        coder.stream.avail_out = static_cast<size_t>(room);
        size_t inBefore = coder.stream.avail_in;
        rc = lzma_code(&coder.stream, LZMA_RUN);
        u32 got = static_cast<u32>(room - coder.stream.avail_out);
        // produced never exceeds outputLimit here, so the subtraction cannot wrap. With a limit of
        // 5000, two full pieces leave 904; a third full piece writes those 904 and then fails.
        if (got > outputLimit - produced) {
            u32 allowed = static_cast<u32>(outputLimit - produced);
            if (allowed) target->Write(out, allowed);
            return kLzmaErrorOutputEnd;
        }
        if (got && target->Write(out, got) != got) return kLzmaErrorWrite;
        produced += got;
        if (rc == LZMA_STREAM_END) {
            // An end marker before the announced size is damage.
            return unpackedSize == kUnknownSize || produced == unpackedSize ? kLzmaOk : kLzmaErrorData;
        }
        // LZMA_BUF_ERROR only means no progress was possible this round; the next round may bring
        // more input.
        if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) return MapError(rc);
        // An empty read alone is not the end, since the coder may still hold output; only a round
        // without any progress is.
        if (got == 0 && coder.stream.avail_in == inBefore && lastPiece) return kLzmaErrorInputEnd;
    }
}

}  // namespace

i32 LzmaDecompressStream(CMyStream* source, CMyStream* target, u64 outputLimit) {
    u8 header[13];
    if (!source->ReadExact(header, sizeof header)) return kLzmaErrorInputEnd;
    u32 d = header[0];
    if (d >= 9 * 5 * 5) return kLzmaErrorUnsupported;
    lzma_options_lzma options;
    memset(&options, 0, sizeof options);
    // The byte packs (pb * 5 + lp) * 9 + lc: 93 gives lc 3, lp 0, pb 2.
    options.lc = d % 9;
    options.lp = (d % 45) / 9;
    options.pb = d / 45;
    u64 unpackedSize = LoadLe(header + 5, 8);
    options.dict_size = FitDictionary(LoadLe(header + 1, 4), unpackedSize);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return DecodeRaw(source, target, filters, unpackedSize, outputLimit);
}

i32 Lzma2DecompressStream(CMyStream* source, CMyStream* target, u64 outputLimit) {
    u8 header[13];
    if (!source->ReadExact(header, sizeof header)) return kLzmaErrorInputEnd;
    u32 p = header[0];
    if (p > 40) return kLzmaErrorUnsupported;
    // The low bit picks a mantissa of 2 or 3, the rest the shift: 24 gives 2 << 23 (16 MiB), 25
    // gives 3 << 23 (24 MiB).
    u64 dict = p == 40 ? 0xFFFFFFFFull : (2ull | (p & 1)) << (p / 2 + 11);
    u64 unpackedSize = LoadLe(header + 5, 8);
    lzma_options_lzma options;
    memset(&options, 0, sizeof options);
    options.dict_size = FitDictionary(dict, unpackedSize);
    options.lc = LZMA_LC_DEFAULT;  // LZMA2 chunks carry their own lc/lp/pb
    options.lp = LZMA_LP_DEFAULT;
    options.pb = LZMA_PB_DEFAULT;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return DecodeRaw(source, target, filters, unpackedSize, outputLimit);
}
