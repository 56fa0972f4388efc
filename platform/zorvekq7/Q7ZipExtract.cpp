#include "platform/zorvekq7/Q7ZipExtract.h"

#include "codecs/zip/ZipEntryReader.h"

bool Q7ExtractZipMember(CMyStream* input, const Q7ZipMember* member, u64 limit, CMyStream* output) {
    ZipEntryReader* reader = new ZipEntryReader();
    reader->Init(0);
    reader->SetOutputLimit(limit);
    u32 crc = 0, mode = kZipModeNone;
    i32 rc = reader->Extract(input, output, &crc, nullptr, member->uncompressedSize, member->compressedSize,
                             member->method, member->flags, member->crc, member->extra, member->extraLength, &mode);
    reader->Free();
    delete reader;
    // Entries in the clear are not compared by the reader: a damaged member
    // is not scanned as if it were what the archive claims.
    return rc == kZipOk && crc == member->crc;
}
