/*
 * Checks a downloaded update package against the expected versions and its checksum, and unpacks a
 * package with a single body into a file. Both functions report any failure as false. A single
 * body is unpacked into a memory stream, which checks it on the way; a package with several
 * entries is only summed as raw bytes. For extraction the stream is flattened into one block, and
 * the target is written last.
 */
#include "updater/UpdatePackageHeader.h"

#include <cstdlib>
#include <cstring>

#include "core/text/Checksum.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "unpack/update/UpdatePackage.h"
#include "unpack/update/ZvupFormat.h"
#include "updater/UpdateFiles.h"

namespace {

// Copies the stream's bytes into one heap block (freed by the caller).
u8* TakeBytes(CMyStreamBuf* body, u64* length) {
    body->Flush();
    const u64 total = body->GetSize();
    // At least one byte is requested, so null means out of memory even for an empty body.
    u8* bytes = static_cast<u8*>(malloc(total != 0 ? total : 1));
    if (bytes == nullptr) return nullptr;
    for (u64 done = 0; done < total;) {
        const u8* data = nullptr;
        void* copy = nullptr;
        // GetRange may deliver less than asked, hence the loop. The block it may return in copy is
        // freed in each round, after its bytes were used.
        const u64 n = body->GetRange(done, &data, total - done, &copy);
        if (n == 0) {
            free(bytes);
            return nullptr;
        }
        memcpy(bytes + done, data, n);
        free(copy);
        done += n;
    }
    *length = total;
    return bytes;
}

} // namespace

bool CheckPackageFile(const char* path, u32 fromVersion, u32 toVersion) {
    CMyStreamHandle file(0, 0, 0);
    if (!file.OpenSequentialRead(path)) return false;
    ZvupHeader header;
    if (!file.ReadExact(&header, kZvupHeaderSize) || memcmp(header.magic, kZvupMagic, 8) != 0) return false;
    // Both versions must match exactly, so a package for another step is refused even under the
    // right file name.
    if (header.fromVersion != fromVersion || header.toVersion != toVersion) return false;
    if ((header.flags & kZvupMultiEntry) == 0) {
        CMyStreamBuf body(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        return UnpackSingleZvup(&file, &body, nullptr);
    }
    const u64 size = file.GetSize();
    // The header length comes from the file and is bounded by it before the seek.
    if (header.headerSize < kZvupHeaderSize || header.headerSize > size || !file.SeekChecked(header.headerSize, 0))
        return false;
    // The CRC starts with all bits set and is inverted at the end; it covers everything after the
    // header.
    u32 crc = 0xFFFFFFFFu;
    u8 buffer[65536];
    for (;;) {
        const u32 n = file.Read(buffer, sizeof buffer);
        if (n == 0) break;
        crc = Crc32Update(buffer, n, crc);
    }
    return ~crc == header.checksum;
}

bool ExtractPackageBodyToFile(const char* path, const char* target, u32 mode) {
    CMyStreamHandle file(0, 0, 0);
    if (!file.OpenSequentialRead(path)) return false;
    CMyStreamBuf body(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (!UnpackSingleZvup(&file, &body, nullptr)) return false;
    u64 length = 0;
    u8* bytes = TakeBytes(&body, &length);
    if (bytes == nullptr) return false;
    const bool ok = WriteFileDurably(target, bytes, length, mode);
    free(bytes);
    return ok;
}
