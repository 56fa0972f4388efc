// libFuzzer target: arbitrary bytes as one ZIP entry. The first byte picks
// the method (bits 0-2), the encryption flag (bit 3), the password (bit 4),
// an expected CRC (bit 5) and explode's flags (bits 6-7); with method 99 the next
// 11 bytes are the local extra field; the rest is the entry's data. Output
// is capped at 4 MiB. Nothing may crash, leak or read out of bounds; the
// result must be one the reader can give; a wrong-password result leaves no
// output.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "codecs/zip/ZipEntryReader.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

constexpr u64 kLimit = 4u << 20;
constexpr u64 kUncompressed = 200000;  // bounds explode and LZMA
constexpr u32 kMethods[8] = {0, 1, 6, 8, 9, 12, 14, 99};

bool Allowed(i32 rc) {
    switch (rc) {
        case kZipOk: case 1: case 2: case 3: case 4: case 5:
        case kZipDataError: case kZipUnsupported: case kZipWriteError: case kZipShortHeader:
        case kZipOutputTooLarge: case kZipBadPassword: case kZipLibraryError:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    u32 method = kMethods[data[0] & 7];
    bool encrypted = data[0] & 8;
    u16 flags = u16((encrypted ? 1 : 0) | ((data[0] >> 5) & 6));
    const char* password = (data[0] & 0x10) ? "secret" : "";
    u32 expectedCrc = (data[0] & 0x20) ? 0x1234567u : 0;
    data++;
    size--;
    const u8* extra = nullptr;
    u64 extraLength = 0;
    if (method == 99 && size >= 11) {
        extra = data;
        extraLength = 11;
        data += 11;
        size -= 11;
    }
    ZipEntryReader reader;
    reader.Init(0);
    reader.SetOutputLimit(kLimit);
    CMyStreamStaticBuffer in(data, size);
    CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    u32 crc, mode;
    u64 compressed = size >= 12 && encrypted ? size - 12 : size;
    i32 rc = reader.Extract(&in, &out, &crc, password, kUncompressed, compressed, method, flags, expectedCrc, extra,
                            extraLength, &mode);
    reader.Free();
    if (!Allowed(rc)) abort();
    if (rc == kZipBadPassword && out.GetSize() != 0) abort();
    if (out.GetSize() > kLimit) abort();
    return 0;
}
