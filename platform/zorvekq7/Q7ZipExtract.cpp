#include "platform/zorvekq7/Q7ZipExtract.h"

#include <cstdlib>

#include "core/text/Checksum.h"
#include "platform/zorvekq7/Q7ObjectScan.h"
#include "streams/stream/CMyStream.h"

bool Q7ExtractZipMember(CMyStream* input, const Q7ZipMember* member, CMyStream* output) {
    // Stored members only: the sizes agree and the bytes are copied.
    if (member->method != 0 || member->compressedSize != member->uncompressedSize) return false;
    constexpr u32 kChunk = 65536;
    u8* buffer = static_cast<u8*>(malloc(kChunk));
    if (!buffer) return false;
    u32 crc = 0xFFFFFFFF;
    bool ok = true;
    for (u64 left = member->compressedSize; ok && left > 0;) {
        u32 want = left < kChunk ? static_cast<u32>(left) : kChunk;
        ok = input->ReadExact(buffer, want) && output->Write(buffer, want) == want;
        crc = Crc32Update(buffer, want, crc);
        left -= want;
    }
    free(buffer);
    return ok && ~crc == member->crc;
}
