/*
 * Helpers shared by the ZIP reader and writer: finding the end record, resolving 64-bit values
 * from an extra block, and turning method codes and wide names into their stored form. They work
 * on the caller's buffers and keep no state, so they can be called in any order.
 */
#include "unpack/zip/ZipRecords.h"

#include <cstring>

const u8 kZipLocalBytes[4] = {0x50, 0x4B, 0x03, 0x04};
const u8 kZipCentralBytes[4] = {0x50, 0x4B, 0x01, 0x02};
const u8 kZipEndBytes[4] = {0x50, 0x4B, 0x05, 0x06};

i64 FindEndOfCentralDirectory(const u8* block, u64 length) {
    if (block == nullptr || length < kZipEndSize) return -1;
    // Backwards from the last place a whole record fits, from one 'P' to
    // the one before it (memrchr passes over the bytes between in vectors).
    for (u64 end = length - kZipEndSize + 1; end > 0;) {
        const void* p = memrchr(block, kZipEndBytes[0], end);
        if (p == nullptr) return -1;
        const u64 at = static_cast<u64>(static_cast<const u8*>(p) - block);
        if (ZipLe32(block + at) == kZipEndSignature) return static_cast<i64>(at);
        // Leaves out the position just rejected, so the search always moves down.
        end = at;
    }
    return -1;
}

bool ZipTakeZip64Extra(const u8* extra, u32 length, u64* size, u64* packed, u64* offset) {
    u64* wanted[3] = {size != nullptr && *size == kZip64Marker ? size : nullptr,
                      packed != nullptr && *packed == kZip64Marker ? packed : nullptr,
                      offset != nullptr && *offset == kZip64Marker ? offset : nullptr};
    // Without a marker nothing has to be replaced, so a missing or damaged extra block does no
    // harm.
    if (wanted[0] == nullptr && wanted[1] == nullptr && wanted[2] == nullptr) return true;
    for (u32 at = 0; at + 4 <= length;) {
        u32 id = ZipLe16(extra + at), fieldLength = ZipLe16(extra + at + 2);
        u32 data = at + 4;
        if (data + fieldLength > length) break;
        if (id == kZip64ExtraId) {
            u32 used = 0;
            for (u64* field : wanted) {
                // Fields without the marker take up no slot: if only packed and offset are marked,
                // packed comes from bytes 0 to 7 and offset from 8 to 15.
                if (field == nullptr) continue;
                if (used + 8 > fieldLength) return false;
                *field = ZipLe64(extra + data + used);
                used += 8;
            }
            return true;
        }
        at = data + fieldLength;
    }
    return false;
}

void ZipMethodFromCode(u32 code, u32* method, u16* flags) {
    *flags = 0;
    switch (code) {
        case 1: *method = 8; break;
        case 2: *method = 8; *flags = 2; break;
        case 3: *method = 8; *flags = 4; break;
        case 4: *method = 8; *flags = 6; break;
        case 6: *method = 6; break;
        case 9: *method = 1; break;
        case 99: *method = 99; *flags = 1; break;
        default: *method = 0; break;
    }
}

u32 WideToZipName(const wchar_t* name, char* out, u32 size) {
    u32 n = 0;
    if (out == nullptr || size == 0) return 0;
    // Stopping at n + 1 < size keeps room for the terminator. A null name gives an empty result.
    for (; name != nullptr && name[n] != 0 && n + 1 < size; n++) {
        wchar_t c = name[n];
        out[n] = c == L'\\' ? '/' : (u32(c) < 256 ? char(c) : '_');
    }
    out[n] = 0;
    return n;
}

bool WideToZipNameChecked(const wchar_t* name, char* out, u32 size, u32* length) {
    if (name == nullptr || out == nullptr || size == 0) return false;
    *length = WideToZipName(name, out, size);
    return true;
}
