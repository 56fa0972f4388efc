#include "core/winport/ShellLink.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr u32 kHeaderSize = 0x4C;
constexpr u32 kHasLinkInfo = 0x2;
constexpr u32 kFileAttributeNormal = 0x80;
constexpr u32 kShowNormal = 1;
constexpr u32 kLinkInfoHeaderSize = 0x1C;
constexpr u32 kVolumeIdAndLocalBasePath = 0x1;
constexpr u32 kVolumeIdSize = 0x11; // the fields and an empty label
constexpr u32 kDriveFixed = 3;
constexpr u32 kMaxPath = 32767;

// The shell-link class id 00021401-0000-0000-C000-000000000046 as stored.
constexpr u8 kLinkClassId[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

u8* PutU32(u8* at, u32 value) {
    for (int i = 0; i < 4; ++i)
        *at++ = static_cast<u8>(value >> (8 * i));
    return at;
}

} // namespace

BOOL WriteShellLink(CSeqWrite* out, const char* targetPath, u32 targetSize) {
    if (out == nullptr || targetPath == nullptr || std::strchr(targetPath, '\\') == nullptr)
        return FALSE;
    size_t pathLength = std::strlen(targetPath);
    if (pathLength >= kMaxPath)
        return FALSE;
    u32 basePathOffset = kLinkInfoHeaderSize + kVolumeIdSize;
    u32 suffixOffset = basePathOffset + static_cast<u32>(pathLength) + 1;
    u32 linkInfoSize = suffixOffset + 1; // an empty common path suffix
    u32 total = kHeaderSize + linkInfoSize + 4; // and the terminal block

    u8* file = static_cast<u8*>(std::calloc(total, 1));
    if (file == nullptr)
        return FALSE;
    // Header: the times, icon index, hot key and reserved fields stay 0.
    u8* at = PutU32(file, kHeaderSize);
    std::memcpy(at, kLinkClassId, sizeof kLinkClassId);
    at = PutU32(at + sizeof kLinkClassId, kHasLinkInfo);
    PutU32(at, kFileAttributeNormal);
    PutU32(file + 0x34, targetSize);
    PutU32(file + 0x3C, kShowNormal);

    // Link information: a fixed volume with an empty label, the local path.
    u8* info = file + kHeaderSize;
    at = PutU32(info, linkInfoSize);
    at = PutU32(at, kLinkInfoHeaderSize);
    at = PutU32(at, kVolumeIdAndLocalBasePath);
    at = PutU32(at, kLinkInfoHeaderSize); // volume id offset
    at = PutU32(at, basePathOffset);
    at = PutU32(at, 0); // no network location
    PutU32(at, suffixOffset);
    at = PutU32(info + kLinkInfoHeaderSize, kVolumeIdSize);
    at = PutU32(at, kDriveFixed);
    at = PutU32(at, 0);    // drive serial number
    PutU32(at, 0x10);      // label offset: the empty label behind the fields
    std::memcpy(info + basePathOffset, targetPath, pathLength + 1);
    // The common path suffix and the terminal block are zeros already.

    BOOL written = out->Write(file, total) == total ? TRUE : FALSE;
    std::free(file);
    return written;
}
