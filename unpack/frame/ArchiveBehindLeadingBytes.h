#pragma once
// Archives behind leading bytes (a stub, any prefix), where 7z finds them:
// only signatures long enough not to stand by chance in other data.

#include "core/winport/WinTypes.h"

struct ArchiveSignature {
    const char* bytes;
    u32 length;
    u32 archiveType;  // kArchive...; kArchiveUnknown for kinds no reader here takes
};

// The first signature found in bytes[1, length), or null.
const ArchiveSignature* FindArchiveBehindLeadingBytes(const u8* bytes, u32 length);

// The signatures searched for (*count of them), for a search of its own
// that looks for them beside others in one pass.
const ArchiveSignature* ArchiveSignaturesBehindLeadingBytes(u32* count);
