/*
 * Finds where a ZIP begins inside an object and decodes single local headers. Q7FindZipStart takes
 * candidates from the lead signature walk and accepts the first that Q7ReadLocalMember confirms,
 * so a chance signature does not end the search. Both work on absolute offsets in the object.
 */
#include "platform/zorvekq7/Q7ZipLocalHeaders.h"

#include <cstdlib>
#include <cstring>

#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kLocalRecord = 0x04034b50;
constexpr u32 kLocalSize = 30;
constexpr u32 kEscape32 = 0xFFFFFFFF;

u16 U16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
// The top byte is widened before its shift, which could otherwise reach the sign bit of an int.
u32 U32(const u8* p) { return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<u32>(p[3]) << 24; }

bool ReadAt(CMyStream* s, u64 offset, void* buffer, u32 count) {
    return s->Seek(static_cast<i64>(offset), 0) == offset && s->ReadExact(buffer, count);
}

} // namespace

bool Q7FindZipStart(CMyStream* object, u64 size, u64* start, Q7Behind* behind) {
    const u32 length = size < kQ7ZipLeadSearch ? static_cast<u32>(size) : kQ7ZipLeadSearch;
    if (length < kLocalSize) return false;
    // In place when the object is in memory or mapped.
    const u8* head = nullptr;
    void* copy = nullptr;
    bool found = false;
    if (object->GetRange(0, &head, length, &copy) == length) {
        Q7LeadWalk walk{head, length};
        u64 at;
        u32 which;
        while (!found && Q7NextLeadSignature(&walk, &at, &which)) {
            if (behind) Q7NoteBehind(head, length, at, which, behind);
            Q7LocalMember member;
            // The header must lie wholly in the searched bytes, so 65506 is the last possible
            // start in a full window. The member's data may reach beyond it, as it is checked
            // against the whole object.
            found = which == kQ7LeadZip && at + kLocalSize <= length && Q7ReadLocalMember(object, size, at, &member);
            if (found) *start = at;
        }
        if (behind) behind->complete = !found;
    }
    free(copy);
    return found;
}

bool Q7ReadLocalMember(CMyStream* object, u64 size, u64 at, Q7LocalMember* member) {
    u8 header[kLocalSize];
    // Testing at against size first keeps the subtraction from wrapping.
    if (at > size || size - at < kLocalSize || !ReadAt(object, at, header, kLocalSize) || U32(header) != kLocalRecord)
        return false;
    member->local = at;
    member->flags = U16(header + 6);
    member->method = U16(header + 8);
    member->crc = U32(header + 14);
    member->compressedSize = U32(header + 18);
    member->uncompressedSize = U32(header + 22);
    member->nameLength = U16(header + 26);
    member->extraLength = U16(header + 28);
    // A header at 100 with a name of 8 bytes and an extra field of 4 puts the data at 142.
    member->data = at + kLocalSize + member->nameLength + member->extraLength;
    // ZIP64 sizes stand in the extra field; a member that needs them is
    // read through the central directory.
    member->sizesAfterData = (member->flags & 8) != 0 || member->compressedSize == kEscape32 ||
                             member->uncompressedSize == kEscape32;
    if (member->data > size) return false;
    // The compressed size is checked just when the header's value counts. On false, member may
    // already be filled in.
    return member->sizesAfterData || member->compressedSize <= size - member->data;
}
