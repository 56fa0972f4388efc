/*
 * Looks for the earliest of a few long archive signatures behind the first byte of a buffer, and
 * lends out the table for searches made elsewhere.
 */
#include "unpack/frame/ArchiveBehindLeadingBytes.h"

#include "core/text/ByteSearch.h"
#include "unpack/frame/ArchiveTypes.h"

namespace {

// Lengths are given explicitly because some signatures contain zero bytes.
const ArchiveSignature kSignatures[] = {{"7z\xBC\xAF\x27\x1C", 6, kArchive7z},
                                        {"Rar!\x1A\x07", 6, kArchiveRar},
                                        {"MSCF\0\0\0\0", 8, kArchiveCab},
                                        {"\xFD" "7zXZ\0", 6, kArchiveUnknown},
                                        {"070701", 6, kArchiveUnknown},
                                        {"070707", 6, kArchiveUnknown}};

}  // namespace

const ArchiveSignature* FindArchiveBehindLeadingBytes(const u8* bytes, u32 length) {
    if (length < 2) return nullptr;
    const ArchiveSignature* first = nullptr;
    const u8* firstAt = nullptr;
    for (const ArchiveSignature& s : kSignatures) {
        // Starts at byte 1, so an archive at the very start is not reported. Each search yields a
        // signature's first hit, and the lowest address wins whatever the table order.
        const u8* at = MemFind(bytes + 1, length - 1, s.bytes, s.length);
        if (at != nullptr && (firstAt == nullptr || at < firstAt)) {
            first = &s;
            firstAt = at;
        }
    }
    return first;
}

const ArchiveSignature* ArchiveSignaturesBehindLeadingBytes(u32* count) {
    *count = sizeof kSignatures / sizeof kSignatures[0];
    // Points to the static table; the caller must not free it.
    return kSignatures;
}
