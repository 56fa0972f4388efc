#include "codecs/compress/Bzip2Stream.h"

#include <bzlib.h>

#include <cstdlib>

#include "codecs/compress/Bzip2HeaderlessDecoder.h"
#include "streams/stream/SeqStreamAdapters.h"

namespace {

constexpr u32 kCompressIn = 65536;
constexpr u32 kCompressOut = 16384;
constexpr u32 kDecompressIn = 16384;
constexpr u32 kDecompressOut = 65536;
// A library call that neither consumes nor finishes this many times in a row
// means a stuck state; give up rather than spin.
constexpr u32 kMaxCalls = 20001;

// Frees the buffers and ends the library state on every return.
struct Bzip2Work {
    bz_stream stream{};
    u8* in = nullptr;
    u8* out = nullptr;
    bool compress = false;
    bool started = false;
    ~Bzip2Work() {
        if (started) {
            if (compress)
                BZ2_bzCompressEnd(&stream);
            else
                BZ2_bzDecompressEnd(&stream);
        }
        free(in);
        free(out);
    }
};

bool WriteAll(CSeqWrite* target, const u8* data, u32 count) {
    return count == 0 || target->Write(data, count) == count;
}

// Runs the compressor in one mode until the current input is consumed (run)
// or the stream has ended (finish).
i32 CompressPhase(Bzip2Work* w, CSeqWrite* target, int action, int goodResult) {
    for (u32 calls = 0;; calls++) {
        if (calls == kMaxCalls) return kBzip2SequenceError;
        w->stream.next_out = reinterpret_cast<char*>(w->out);
        w->stream.avail_out = kCompressOut;
        int rc = BZ2_bzCompress(&w->stream, action);
        if (rc != goodResult && rc != BZ_STREAM_END) return rc;
        if (!WriteAll(target, w->out, kCompressOut - w->stream.avail_out)) return kBzip2WriteError;
        if (rc == BZ_STREAM_END) return BZ_STREAM_END;
        if (action == BZ_RUN && w->stream.avail_in == 0) return BZ_RUN_OK;
    }
}

}  // namespace

i32 Bzip2CompressSeq(CSeqRead* source, CSeqWrite* target, i32 workFactor, i32 blockSize, i32 verbosity) {
    Bzip2Work w;
    w.compress = true;
    w.in = static_cast<u8*>(malloc(kCompressIn));
    w.out = static_cast<u8*>(malloc(kCompressOut));
    if (!w.in || !w.out) return BZ_MEM_ERROR;
    int rc = BZ2_bzCompressInit(&w.stream, blockSize, verbosity, workFactor);
    if (rc != BZ_OK) return rc;
    w.started = true;
    for (;;) {
        u32 n = source->Read(w.in, kCompressIn);
        if (n == 0) break;
        w.stream.next_in = reinterpret_cast<char*>(w.in);
        w.stream.avail_in = n;
        rc = CompressPhase(&w, target, BZ_RUN, BZ_RUN_OK);
        if (rc != BZ_RUN_OK) return rc;
    }
    return CompressPhase(&w, target, BZ_FINISH, BZ_FINISH_OK);
}

i32 Bzip2CompressStream(CMyStream* source, CMyStream* target, i32 workFactor, i32 blockSize, i32 verbosity) {
    CSeqReadStream in(source);
    CSeqWriteStream out(target);
    return Bzip2CompressSeq(&in, &out, workFactor, blockSize, verbosity);
}

i32 Bzip2DecompressSeq(CSeqRead* source, CSeqWrite* target, i32, i32 verbosity, bool headerless, u64 outputLimit) {
    if (headerless) return Bzip2HeaderlessDecode(source, target, outputLimit);

    Bzip2Work w;
    w.in = static_cast<u8*>(malloc(kDecompressIn));
    w.out = static_cast<u8*>(malloc(kDecompressOut));
    if (!w.in || !w.out) return BZ_MEM_ERROR;
    int rc = BZ2_bzDecompressInit(&w.stream, verbosity, 0);
    if (rc != BZ_OK) return rc;
    w.started = true;
    u64 produced = 0;
    u32 streams = 0;        // streams decoded to their end
    bool between = false;   // a stream just ended: another one or nothing follows
    bool needInput = true;  // the library consumed its input and has no output held back
    u32 stalled = 0;        // calls in a row that neither consumed nor produced
    for (;;) {
        if (needInput) {
            u32 n = source->Read(w.in, kDecompressIn);
            if (n == 0) return between ? kBzip2StreamEnd : kBzip2UnexpectedEnd;
            w.stream.next_in = reinterpret_cast<char*>(w.in);
            w.stream.avail_in = n;
        }
        if (between) {
            // Concatenated streams (as parallel compressors write them)
            // decode as one, as bzip2 does: start afresh on what follows.
            char* nextIn = w.stream.next_in;
            unsigned availIn = w.stream.avail_in;
            BZ2_bzDecompressEnd(&w.stream);
            w.started = false;
            w.stream = bz_stream{};
            rc = BZ2_bzDecompressInit(&w.stream, verbosity, 0);
            if (rc != BZ_OK) return rc;
            w.started = true;
            w.stream.next_in = nextIn;
            w.stream.avail_in = availIn;
            between = false;
        }
        unsigned inBefore = w.stream.avail_in;
        w.stream.next_out = reinterpret_cast<char*>(w.out);
        w.stream.avail_out = kDecompressOut;
        rc = BZ2_bzDecompress(&w.stream);
        // Something other than a stream after the first one: data after the end.
        if (rc == BZ_DATA_ERROR_MAGIC && streams > 0) return kBzip2SequenceError;
        if (rc != BZ_OK && rc != BZ_STREAM_END) return rc;
        u32 got = kDecompressOut - w.stream.avail_out;
        if (got > outputLimit - produced) {
            WriteAll(target, w.out, static_cast<u32>(outputLimit - produced));
            return kBzip2OutputLimit;
        }
        produced += got;
        if (!WriteAll(target, w.out, got)) return kBzip2WriteError;
        // Only calls that make no progress count towards the limit: a large
        // stream may need any number of calls, and the output limit stops bombs.
        if (got == 0 && w.stream.avail_in == inBefore && rc == BZ_OK) {
            if (++stalled == kMaxCalls) return kBzip2SequenceError;
        } else {
            stalled = 0;
        }
        if (rc == BZ_STREAM_END) {
            streams++;
            between = true;
            needInput = w.stream.avail_in == 0;
            continue;
        }
        needInput = w.stream.avail_in == 0 && w.stream.avail_out != 0;
    }
}

i32 Bzip2DecompressStream(CMyStream* source, CMyStream* target, i32 unused, i32 verbosity, bool headerless,
                          u64 outputLimit) {
    CSeqReadStream in(source);
    CSeqWriteStream out(target);
    return Bzip2DecompressSeq(&in, &out, unused, verbosity, headerless, outputLimit);
}
