// bzip2 streams and whole-stream reads of the binary diff and patch.

#include "codecs/compress/BsIo.h"

#include <stdlib.h>

#include "codecs/compress/Bzip2Stream.h"
#include "streams/stream/CMyStream.h"

i32 BsBzip2Compress(CMyStream* source, CMyStream* target) {
    return Bzip2CompressStream(source, target, 30, 9, 0) == kBzip2StreamEnd ? 0 : -1;
}

i32 BsBzip2Decompress(CMyStream* source, CMyStream* target) {
    // The wrapper refuses a source that ends early or continues after the
    // stream, and a target that takes fewer bytes than offered.
    return Bzip2DecompressStream(source, target, 0, 0, false) == kBzip2StreamEnd ? 0 : -1;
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
