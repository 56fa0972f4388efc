// File-header recognition of the engine: which leading bytes begin an
// executable or an archive (worth holding back until scanned), and which
// begin any file type the engine knows.

#include "platform/zorvekq7/Q7Headers.h"

#include <cstring>

#include "platform/zorvekq7/Q7LeadSignatures.h"
#include "platform/zorvekq7/Q8Api.h"
#include "unpack/frame/TarHeaderCheck.h"

namespace {

// The type of the archives no reader here takes.
constexpr u32 kUnreadType = 24;

struct Magic {
    const char* bytes;
    u32 length;
    u32 offset;         // where the bytes stand
    u32 type;           // the value Q8ScanBufferForKnownHeaders returns
    bool executableOrArchive;
};

// Every archive the unpackers read has an entry, so that no download in one
// of them passes unscanned; entries with a weak signature are checked
// further in FindMagic.
const Magic kMagics[] = {
    {"MZ", 2, 0, 1, true},
    {"PK\3\4", 4, 0, 2, true},
    {"Rar!\x1A\x07", 6, 0, 3, true},
    {"7z\xBC\xAF\x27\x1C", 6, 0, 4, true},
    {"\x1F\x8B", 2, 0, 5, true},
    {"BZh", 3, 0, 6, true},
    {"MSCF", 4, 0, 7, true},
    {"%PDF", 4, 0, 8, false},
    {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8, 0, 9, false},
    {"X5O!P%@AP", 9, 0, 10, false},
    {"\x60\xEA", 2, 0, 11, true},  // ARJ
    {"-lh", 3, 2, 12, true},       // LHA, with '-' after the method (checked below)
    {"-lz", 3, 2, 12, true},
    {"ustar", 5, 257, 13, true},   // POSIX tar
    {"\x1F\x9D", 2, 0, 14, true},  // Unix compress (.Z)
    {"\xDC\xA7\xC4\xFD", 4, 20, 15, true},  // ZOO
    {"\x78\x9F\x3E\x22", 4, 0, 16, true},  // TNEF (winmail.dat)
    {"**ACE**", 7, 7, 17, true},
    {"RE~^", 4, 0, 3, true},       // RAR before 1.5
    {"UniquE!", 7, 0, 3, true},
    {"PK00", 4, 0, 2, true},       // ZIP: spanned, volumes
    {"PK\7\x08", 4, 0, 2, true},
    {"PK\1\2", 4, 0, 2, true},
    {"ETCP", 4, 0, 18, true},      // EllTech volume
    {"\x76\xFF", 2, 0, 19, true},  // squeezed file
    {"\0   ", 4, 0, 20, true},      // LBR
    {"\x19\x04\x00\x10", 4, 8, 21, true},  // SIS, UIDs checked below
    {"\x1A", 1, 0, 22, true},       // ARC, method and name checked below
    // Archives and compressed files that common unpackers (bsdtar, 7z, xz,
    // zstd, cpio, ar) open and no reader here takes: held back, and not
    // scanned for the policy to decide.
    {"\xFD" "7zXZ\0", 6, 0, kUnreadType, true},
    {"\x28\xB5\x2F\xFD", 4, 0, kUnreadType, true},  // zstd
    {"070701", 6, 0, kUnreadType, true},             // cpio (new, crc, portable)
    {"070702", 6, 0, kUnreadType, true},
    {"070707", 6, 0, kUnreadType, true},
    {"!<arch>\n", 8, 0, kUnreadType, true},
    {"LZIP", 4, 0, kUnreadType, true},
    {"\x04\x22\x4D\x18", 4, 0, kUnreadType, true},  // lz4
    {nullptr, 0, 0, 23, true},       // tar without the ustar magic: by its checksum
};

// The magic that stands for "an archive behind leading bytes".
const Magic kBehindLeadingBytes = {nullptr, 0, 0, kUnreadType, true};

// The checks beyond the bytes of the weak signatures.
bool Confirmed(const Magic& m, const u8* bytes, u32 length) {
    switch (m.type) {
    case 12:  // LHA: "-lh?-"
        return length >= 7 && bytes[6] == '-';
    case 21: {  // SIS: first UID of an application
        const u32 uid1 = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | u32(bytes[7]) << 24;
        return uid1 == 0x1000006D || uid1 == 0x10003A12;
    }
    case 22:  // ARC: a method byte and the first byte of a name
        return length >= 3 && bytes[1] <= 0x1F && bytes[2] != 0;
    case 23:
        return length >= 512 && TarHeaderChecksumOk(bytes);
    default:
        return true;
    }
}

// An archive behind leading bytes: a ZIP (which wins wherever it stands),
// else any other archive 7z finds there; behind, when given, is what a walk
// over the same bytes found.
const Magic* FindBehindLeadingBytes(const u8* bytes, u32 length, const Q7Behind* behind) {
    Q7Behind seen;
    if (behind == nullptr || !behind->complete) {
        Q7LeadWalk walk{bytes, length};
        u64 at;
        u32 which;
        while (!seen.zip && Q7NextLeadSignature(&walk, &at, &which)) Q7NoteBehind(bytes, length, at, which, &seen);
        behind = &seen;
    }
    return behind->zip ? &kMagics[1] : behind->other ? &kBehindLeadingBytes : nullptr;
}

const Magic* FindMagic(const void* buffer, u32 length, const Q7Behind* behind = nullptr) {
    if (!buffer) return nullptr;
    const u8* bytes = static_cast<const u8*>(buffer);
    for (const Magic& m : kMagics) {
        if (m.bytes && (length < m.offset + m.length || memcmp(bytes + m.offset, m.bytes, m.length) != 0)) continue;
        if (!Confirmed(m, bytes, length)) continue;
        return &m;
    }
    return FindBehindLeadingBytes(bytes, length, behind);
}

} // namespace

bool Q7HasUnreadArchiveHead(const u8* head, u32 length, const Q7Behind* behind) {
    const Magic* m = FindMagic(head, length, behind);
    return m && m->type == kUnreadType;
}

bool Q7HasArchiveHead(const u8* head, u32 length) {
    const Magic* m = FindMagic(head, length);
    return m && m->executableOrArchive && m->type != 1;
}

extern "C" {

u32 Q8IsMzPEOrArchive(Q8Handle, const void* buffer, u32 length) {
    const Magic* m = FindMagic(buffer, length);
    return m && m->executableOrArchive ? 1 : 0;
}

u32 Q8ScanBufferForKnownHeaders(Q8Handle, const void* buffer, u32 length) {
    const Magic* m = FindMagic(buffer, length);
    return m ? m->type : kQ8NoKnownHeader;
}

}  // extern "C"
