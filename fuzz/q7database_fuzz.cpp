// libFuzzer target for the engine's database load: the first byte picks a
// section (names, aliases, a pattern section, a CRC or a clean section) and
// the rest of the input is appended to that section of a small database
// built from a signature list. The container stays sound, so the engine's
// own record checks decide; a database it loads must scan and name its
// detections without reading outside its tables.

#include <stddef.h>
#include <stdint.h>

#include "fuzz/Q7FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    static const u32 kSections[] = {kVdbSectionNames, kVdbSectionAliases, 64, 95, 32, 48};
    u32 id = kSections[data[0] % (sizeof kSections / sizeof kSections[0])];
    static const std::string path = q7fuzz::DatabasePath("database");
    if (!q7fuzz::WriteDatabase(path, q7fuzz::SampleList(), id, data + 1, static_cast<u32>(size - 1))) return 0;
    CQ7SigSet* set = nullptr;
    u32 rc = CQ7SigSet::Load(path.c_str(), &set);
    unlink(path.c_str());
    if (rc != kQ8Ok) {
        if (set != nullptr) abort();
        return 0;
    }
    static const char kSample[] = "OFF-marker-crcme";
    Q8ResultBlock result;
    q7fuzz::ScanBytes(set, kSample, sizeof kSample - 1, 0, &result);
    q7fuzz::ScanBytes(set, "crcme", 5, 0, &result);
    char name[80];
    for (u32 offset : {0u, 1u, 2u, 3u, 100u, static_cast<u32>(size)}) set->NameAt(offset, name, sizeof name);
    for (u32 i = 0; i < set->patternCount; i++) set->NameAt(set->patterns[i].nameOffset, name, sizeof name);
    set->Release();
    return 0;
}
