// bzip2 stream loops (on libbz2) and whole-stream reads of the binary diff and patch.

#include "codecs/compress/BsIo.h"

#include <bzlib.h>
#include <stdlib.h>
#include <string.h>

#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kInputSize = 16384;
constexpr u32 kOutputSize = 65536;

struct Buffers {
    char* input = static_cast<char*>(malloc(kInputSize));
    char* output = static_cast<char*>(malloc(kOutputSize));
    ~Buffers() {
        free(input);
        free(output);
    }
    bool Ok() const { return input != nullptr && output != nullptr; }
};

// Writes what the last library call produced; false when the target refused bytes.
bool FlushOutput(bz_stream* bz, const Buffers& buffers, CMyStream* target) {
    u32 produced = kOutputSize - bz->avail_out;
    bool ok = produced == 0 || target->Write(buffers.output, produced) == produced;
    bz->next_out = buffers.output;
    bz->avail_out = kOutputSize;
    return ok;
}

}  // namespace

i32 BsBzip2Compress(CMyStream* source, CMyStream* target) {
    Buffers buffers;
    if (!buffers.Ok())
        return -1;
    bz_stream bz;
    memset(&bz, 0, sizeof(bz));
    if (BZ2_bzCompressInit(&bz, 9, 0, 30) != BZ_OK)
        return -1;
    bz.next_out = buffers.output;
    bz.avail_out = kOutputSize;
    bool ok = true;
    for (;;) {
        u32 got = source->Read(buffers.input, kInputSize);
        bz.next_in = buffers.input;
        bz.avail_in = got;
        int action = got == 0 ? BZ_FINISH : BZ_RUN;
        int rc;
        do {
            rc = BZ2_bzCompress(&bz, action);
            if (!FlushOutput(&bz, buffers, target))
                ok = false;
        } while (ok && (action == BZ_RUN ? bz.avail_in > 0 && rc == BZ_RUN_OK : rc == BZ_FINISH_OK));
        if (!ok || (action == BZ_RUN && rc != BZ_RUN_OK))
            ok = false;
        if (!ok || action == BZ_FINISH) {
            ok = ok && rc == BZ_STREAM_END;
            break;
        }
    }
    BZ2_bzCompressEnd(&bz);
    return ok ? 0 : -1;
}

i32 BsBzip2Decompress(CMyStream* source, CMyStream* target) {
    Buffers buffers;
    if (!buffers.Ok())
        return -1;
    bz_stream bz;
    memset(&bz, 0, sizeof(bz));
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
        return -1;
    bz.next_out = buffers.output;
    bz.avail_out = kOutputSize;
    i32 result = -1;
    for (;;) {
        if (bz.avail_in == 0) {
            u32 got = source->Read(buffers.input, kInputSize);
            if (got == 0)
                break;  // the source ended inside the stream
            bz.next_in = buffers.input;
            bz.avail_in = got;
        }
        int rc = BZ2_bzDecompress(&bz);
        if (!FlushOutput(&bz, buffers, target) || (rc != BZ_OK && rc != BZ_STREAM_END))
            break;
        if (rc == BZ_STREAM_END) {
            // Bytes after the stream mean the block was not what it claimed.
            char probe;
            if (bz.avail_in == 0 && source->Read(&probe, 1) == 0)
                result = 0;
            break;
        }
    }
    BZ2_bzDecompressEnd(&bz);
    return result;
}

u8* BsReadRest(CMyStream* source, u64 maxLength, u32* length) {
    u64 position = source->Seek(0, 1);
    u64 size = source->GetSize();
    if (position == CMyStream::kSeekFailed || size == CMyStream::kSeekFailed || size < position ||
        size - position > maxLength || size - position > 0x7fffffffu)
        return nullptr;
    u32 count = static_cast<u32>(size - position);
    u8* data = static_cast<u8*>(malloc(count > 0 ? count : 1));
    if (data == nullptr)
        return nullptr;
    if (count > 0 && !source->ReadExact(data, count)) {
        free(data);
        return nullptr;
    }
    *length = count;
    return data;
}
