#include "updater/UpdatePackageHeader.h"

#include <cstdlib>
#include <cstring>

#include "codecs/compress/Bzip2Stream.h"
#include "core/text/Checksum.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "updater/UpdateFiles.h"

namespace {

u32 LoadU32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

} // namespace

bool CheckPackageFile(const char* path, u32 fromVersion, u32 toVersion) {
    CMyStreamHandle file(0, 0, 0);
    if (!file.OpenSequentialRead(path)) return false;
    u8 header[kPackageHeaderSize];
    if (!file.ReadExact(header, sizeof header)) return false;
    static const u8 kMagic[8] = {'Z', 'V', 'U', 'P', 0, 0, 0, 0};
    if (memcmp(header, kMagic, sizeof kMagic) != 0) return false;
    if (LoadU32(header + 28) != fromVersion || LoadU32(header + 32) != toVersion) return false;
    const u32 bodyOffset = LoadU32(header + 8);
    const u64 size = file.GetSize();
    if (bodyOffset < kPackageHeaderSize || bodyOffset > size) return false;
    if (file.Seek(bodyOffset, 0) != bodyOffset) return false;
    u32 crc = 0xFFFFFFFFu;
    if ((LoadU32(header + 40) & 1) != 0) {
        CMyStreamBuf body(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        if (Bzip2DecompressStream(&file, &body, 0, 0, false) != kBzip2StreamEnd) return false;
        const u64 total = body.GetSize();
        for (u64 done = 0; done < total;) {
            const u8* data = nullptr;
            void* copy = nullptr;
            const u64 n = body.GetRange(done, &data, total - done, &copy);
            if (n == 0) return false;
            crc = Crc32Update(data, n, crc);
            free(copy);
            done += n;
        }
    } else {
        u8 buffer[65536];
        for (;;) {
            const u32 n = file.Read(buffer, sizeof buffer);
            if (n == 0) break;
            crc = Crc32Update(buffer, n, crc);
        }
    }
    return ~crc == LoadU32(header + 36);
}

bool ExtractPackageBodyToFile(const char* path, const char* target, u32 mode) {
    CMyStreamHandle file(0, 0, 0);
    if (!file.OpenSequentialRead(path)) return false;
    u8 header[kPackageHeaderSize];
    if (!file.ReadExact(header, sizeof header)) return false;
    const u32 bodyOffset = LoadU32(header + 8);
    if (bodyOffset < kPackageHeaderSize || file.Seek(bodyOffset, 0) != bodyOffset) return false;
    CMyStreamBuf body(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if ((LoadU32(header + 40) & 1) != 0) {
        if (Bzip2DecompressStream(&file, &body, 0, 0, false) != kBzip2StreamEnd) return false;
    } else {
        const u64 size = file.GetSize() - bodyOffset;
        if (file.CopyTo(&body, size) != size) return false;
    }
    body.Flush();
    const u64 total = body.GetSize();
    u8* bytes = static_cast<u8*>(malloc(total != 0 ? total : 1));
    if (bytes == nullptr) return false;
    u64 done = 0;
    while (done < total) {
        const u8* data = nullptr;
        void* copy = nullptr;
        const u64 n = body.GetRange(done, &data, total - done, &copy);
        if (n == 0) break;
        memcpy(bytes + done, data, n);
        free(copy);
        done += n;
    }
    const bool ok = done == total && WriteFileDurably(target, bytes, total, mode);
    free(bytes);
    return ok;
}
