// File-header recognition of the engine: which leading bytes begin an
// executable or an archive (worth holding back until scanned), and which
// begin any file type the engine knows.

#include <cstring>

#include "platform/zorvekq7/Q8Api.h"

namespace {

struct Magic {
    const char* bytes;
    u32 length;
    u32 type;           // the value Q8ScanBufferForKnownHeaders returns
    bool executableOrArchive;
};

const Magic kMagics[] = {
    {"MZ", 2, 1, true},
    {"PK\3\4", 4, 2, true},
    {"Rar!\x1A\x07", 6, 3, true},
    {"7z\xBC\xAF\x27\x1C", 6, 4, true},
    {"\x1F\x8B", 2, 5, true},
    {"BZh", 3, 6, true},
    {"MSCF", 4, 7, true},
    {"%PDF", 4, 8, false},
    {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8, 9, false},
    {"X5O!P%@AP", 9, 10, false},
};

const Magic* FindMagic(const void* buffer, u32 length) {
    if (!buffer) return nullptr;
    for (const Magic& m : kMagics)
        if (length >= m.length && memcmp(buffer, m.bytes, m.length) == 0) return &m;
    return nullptr;
}

} // namespace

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
