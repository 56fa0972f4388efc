#pragma once
// The local headers of a ZIP, read one after the other from the first, as
// streaming unpackers (bsdtar, Java's ZipInputStream) read an archive:
// without its central directory, past leading bytes and trailing data.

#include "core/winport/WinTypes.h"
#include "platform/zorvekq7/Q7LeadSignatures.h"

class CMyStream;

// One local header: the member's record at local, its data at data.
struct Q7LocalMember {
    u64 local;
    u64 data;
    u16 flags;
    u16 method;
    u32 crc;
    u64 compressedSize;
    u64 uncompressedSize;
    u32 nameLength;
    u32 extraLength;
    // The sizes and CRC follow the data (flag bit 3) and the header's are
    // not to be trusted: the member's end is unknown from here.
    bool sizesAfterData;
};

// Bytes searched for the first local header of a ZIP behind leading bytes.
constexpr u32 kQ7ZipLeadSearch = 65536;

// The offset of the first local header within the first kQ7ZipLeadSearch
// bytes of object; false when there is none. behind, when not null, gets
// what the search saw behind the first byte (complete when it searched
// every one of those bytes).
bool Q7FindZipStart(CMyStream* object, u64 size, u64* start, Q7Behind* behind = nullptr);

// Reads the local header at at (of an object of size bytes) into member;
// false when there is none there or it does not fit in the object.
bool Q7ReadLocalMember(CMyStream* object, u64 size, u64 at, Q7LocalMember* member);
