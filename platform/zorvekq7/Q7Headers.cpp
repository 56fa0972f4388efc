// File-header recognition of the engine: which leading bytes begin an
// executable or an archive (worth holding back until scanned), and which
// begin any file type the engine knows.

#include "platform/zorvekq7/Q7Headers.h"

#include <cstring>

#include "platform/zorvekq7/Q8Api.h"

namespace {

struct Magic {
    const char* bytes;
    u32 length;
    u32 offset;         // where the bytes stand
    u32 type;           // the value Q8ScanBufferForKnownHeaders returns
    bool executableOrArchive;
};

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
};

const Magic* FindMagic(const void* buffer, u32 length) {
    if (!buffer) return nullptr;
    const u8* bytes = static_cast<const u8*>(buffer);
    for (const Magic& m : kMagics) {
        if (length < m.offset + m.length || memcmp(bytes + m.offset, m.bytes, m.length) != 0) continue;
        if (m.type == 12 && (length < 7 || bytes[6] != '-')) continue;
        return &m;
    }
    return nullptr;
}

} // namespace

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
