// libFuzzer target: arbitrary bytes as a signature-database container. Every
// reader must return one of its result codes without reading out of bounds;
// a file that passes the strict check must load into a database, and saving
// that database and loading the result again must give the same sections.

#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unpack/vdb/VdbContainer.h"
#include "unpack/vdb/VdbDatabase.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

void Fail(const char* what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    CMyStreamBuf in(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    in.Write(data, static_cast<u32>(size));

    VdbHeader header;
    i32 rc = ReadVdbHeader(&in, &header);
    if (rc != kVdbOk && rc != kVdbFormatError) Fail("ReadVdbHeader code");
    const u32 ids[] = {0, 1, 3, 64, 255};
    for (u32 id : ids) {
        u32 length = 0;
        rc = GetVdbSectionSize(&in, id, &length);
        if (rc != kVdbOk && rc != kVdbFormatError && rc != kVdbNoSection) Fail("GetVdbSectionSize code");
        CMyStreamBuf out(0, 1 << 20, 0, 0, 0);
        rc = ExtractVdbSection(&in, id, &out);
        if (rc != kVdbOk && rc != kVdbFormatError && rc != kVdbNoSection && rc != kVdbBadSection)
            Fail("ExtractVdbSection code");
    }
    if (!CheckQ7VdbFile(&in, nullptr, nullptr, nullptr)) return 0;

    VdbDatabase first;
    if (first.Load(&in) != kVdbOk) Fail("a checked file does not load");
    // Sections that do not unpack cannot be saved again; only sound ones go on.
    for (VdbSectionSlot& slot : first.slots) {
        if (!slot.stream || !(slot.flags & kVdbFlagPacked)) continue;
        CMyStreamBuf probe(0, 1 << 24, 0, 0, 0);
        slot.stream->Seek(0, 0);
        if (slot.stream->UclUnpackTo(&probe, 1 << 24) < 0) return 0;
    }
    CMyStreamBuf saved(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (first.Save(&saved, false) != kVdbOk) Fail("save of a loaded database");
    VdbDatabase second;
    if (second.Load(&saved) != kVdbOk) Fail("a saved database does not load");
    for (u32 id = 0; id < kVdbSlotCount; id++) {
        CMyStream* a = first.GetSection(id);
        CMyStream* b = second.GetSection(id);
        if (!a != !b) Fail("section lost or gained");
        if (a && a->ComputeCksum(nullptr) != b->ComputeCksum(nullptr)) Fail("section changed");
    }
    return 0;
}
