/*
 * Moves data between two streams through zlib in 65536-byte pieces. Each function owns a ZlibWork,
 * whose destructor ends the zlib state and frees the buffers, so the many early returns need no
 * cleanup of their own. An outer loop refills the input, and an inner loop calls zlib until it
 * leaves room in the output buffer, which shows that this input has nothing more to give.
 */
#include "codecs/compress/ZlibStream.h"

#include <zlib.h>

#include <cstdlib>

#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kBufferSize = 65536;

// The two heap buffers and the zlib state, released on every return.
struct ZlibWork {
    z_stream stream{};
    u8* in = static_cast<u8*>(malloc(kBufferSize));
    u8* out = static_cast<u8*>(malloc(kBufferSize));
    bool inflating = false;
    // Set only after a successful init, so the destructor never ends a state that zlib did not set
    // up.
    bool started = false;
    ~ZlibWork() {
        if (started) {
            if (inflating)
                inflateEnd(&stream);
            else
                deflateEnd(&stream);
        }
        free(in);
        free(out);
    }
};

}  // namespace

i32 InflateStream(CMyStream* source, CMyStream* target, u32 outputLimit) {
    ZlibWork w;
    if (!w.in || !w.out) return Z_MEM_ERROR;
    w.inflating = true;
    int rc = inflateInit(&w.stream);
    if (rc != Z_OK) return rc;
    w.started = true;
    u64 produced = 0;
    bool ended = false;
    while (!ended) {
        u32 n = source->Read(w.in, kBufferSize);
        if (n == 0) break;
        w.stream.next_in = w.in;
        w.stream.avail_in = n;
        bool full;
        do {
            // One byte of room beyond the limit shows whether the data
            // goes past it.
            u64 room = kBufferSize;
            // With outputLimit 100000 and 65536 bytes produced, allowed is 34464 and room 34465.
            // If all 34465 bytes come, 34464 are written and the call fails. With allowed 0, room
            // is 1, so a stream that ends exactly at the limit can still reach Z_STREAM_END.
            u64 allowed = outputLimit - produced;
            if (allowed < room) room = allowed + 1;
            w.stream.next_out = w.out;
            w.stream.avail_out = static_cast<uInt>(room);
            rc = inflate(&w.stream, Z_NO_FLUSH);
            if (rc == Z_NEED_DICT) return Z_DATA_ERROR;
            // Z_BUF_ERROR is left out because it only means no progress: got is then 0 and the
            // outer loop reads more input.
            if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) return rc;
            u64 got = room - w.stream.avail_out;
            if (got > allowed) {
                if (allowed && target->Write(w.out, static_cast<u32>(allowed)) != allowed) return kZlibWriteFailed;
                return Z_DATA_ERROR;
            }
            if (got && target->Write(w.out, static_cast<u32>(got)) != got) return kZlibWriteFailed;
            produced += got;
            ended = rc == Z_STREAM_END;
            full = w.stream.avail_out == 0;
        } while (full && !ended);
    }
    return ended ? Z_OK : Z_DATA_ERROR;
}

i32 DeflateStream(CMyStream* source, CMyStream* target, i32 level) {
    ZlibWork w;
    if (!w.in || !w.out) return Z_MEM_ERROR;
    int rc = deflateInit(&w.stream, level);
    if (rc != Z_OK) return rc;
    w.started = true;
    bool any = false;
    bool last = false;
    while (!last) {
        u32 n = source->Read(w.in, kBufferSize);
        if (n == 0) {
            if (!any) return -1;
            // A source whose size is not known ends here: finish with no
            // further input.
            last = true;
        } else {
            any = true;
            u64 size = source->GetSize();
            // Knowing that this piece is the last lets it go to deflate with Z_FINISH at once.
            // Without a known size, the next empty read does that.
            last = size != CMyStream::kSeekFailed && source->Seek(0, 1) == size;
        }
        w.stream.next_in = w.in;
        w.stream.avail_in = n;
        do {
            w.stream.next_out = w.out;
            w.stream.avail_out = kBufferSize;
            rc = deflate(&w.stream, last ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) return Z_STREAM_ERROR;
            u32 got = kBufferSize - w.stream.avail_out;
            if (got && target->Write(w.out, got) != got) return kZlibWriteFailed;
        } while (w.stream.avail_out == 0);
        if (w.stream.avail_in != 0 || (last && rc != Z_STREAM_END)) return Z_STREAM_ERROR;
    }
    return Z_OK;
}
