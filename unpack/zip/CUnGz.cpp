#include "unpack/zip/CUnGz.h"

#include "streams/stream/CMyStream.h"
#include "unpack/zip/ZipRecords.h"

namespace {

constexpr u8 kFlagText = 0x01;
constexpr u8 kFlagHeaderCrc = 0x02;
constexpr u8 kFlagExtra = 0x04;
constexpr u8 kFlagName = 0x08;
constexpr u8 kFlagComment = 0x10;
constexpr u8 kFlagEncrypted = 0x20;

i32 ListGzip(CMyStream* in, char* name, u64* dataOffset, u8* flags, u32* crc, u32* size, u64* packed) {
    u8 header[10];
    if (in->Seek(0, 0) != 0 || !in->ReadExact(header, 10)) return kUnpackBadDirectory;
    *flags = header[3];
    if (*flags & kFlagEncrypted) return kUnpackFunctionNotSupported;
    if (*flags & kFlagExtra) {
        u8 length[2];
        if (!in->ReadExact(length, 2)) return kUnpackBadDirectory;
        u64 from = in->Seek(0, 1);
        u64 to = from + ZipLe16(length);
        if (in->Seek(i64(to), 0) != to) return kUnpackBadDirectory;
    }
    if (*flags & kFlagName) {
        if (!in->ReadCString(name, 261)) return kUnpackBadDirectory;
    }
    if (*flags & kFlagComment) {
        u8 byte;
        do {
            if (in->Read(&byte, 1) != 1) return kUnpackBadDirectory;
        } while (byte != 0);
    }
    if (*flags & kFlagHeaderCrc) {
        u8 crc16[2];
        if (!in->ReadExact(crc16, 2)) return kUnpackBadDirectory;
    }
    *dataOffset = in->Seek(0, 1);
    u64 total = in->GetSize();
    u8 trailer[8];
    if (total == CMyStream::kSeekFailed || total < *dataOffset + 8 || in->Seek(i64(total - 8), 0) != total - 8 ||
        !in->ReadExact(trailer, 8))
        return kUnpackBadDirectory;
    *crc = ZipLe32(trailer);
    *size = ZipLe32(trailer + 4);
    *packed = total - *dataOffset - 8;
    return kUnpackOk;
}

}  // namespace

i32 CUnGz::Open(u64* count) {
    // At most 260 name bytes and the terminating zero.
    char name[261] = "unnamed";
    u64 dataOffset = 0, packed = 0;
    u8 flags = 0;
    u32 crc = 0, size = 0;
    i32 rc = ListGzip(m_input, name, &dataOffset, &flags, &crc, &size, &packed);
    if (rc == kUnpackOk && !AppendMember(name, 8, crc, packed, size, dataOffset, 0x20, flags & kFlagText))
        rc = kUnpackNoMemory;
    *count = GetItemCount();
    return rc;
}
