// libFuzzer target for the signature-list builder: the input is a list. A
// list the builder accepts must make a database that the engine loads and
// that finds the bytes of each floating pattern signature (unless a clean
// record names those very bytes).

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/text/Checksum.h"
#include "fuzz/Q7FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384 || memchr(data, 0, size) != nullptr) return 0;
    std::string list(reinterpret_cast<const char*>(data), size);
    static const std::string path = q7fuzz::DatabasePath("siglist");
    if (!q7fuzz::WriteDatabase(path, list.c_str(), 0, nullptr, 0)) return 0;
    CQ7SigSet* set = nullptr;
    u32 rc = CQ7SigSet::Load(path.c_str(), &set);
    unlink(path.c_str());
    if (rc != kQ8Ok) abort();
    char name[80];
    Q8ResultBlock result;
    for (u32 i = 0; i < set->patternCount; i++) {
        const Q7Pattern& p = set->patterns[i];
        set->NameAt(p.nameOffset, name, sizeof name);
        if (p.offset == kQ7Anywhere) {
            q7fuzz::ScanBytes(set, p.bytes, p.length, 0, &result);
            u32 crc = ~Crc32Update(p.bytes, p.length, 0xFFFFFFFF);
            if (!result.found && !set->IsKnownClean(crc, p.length)) abort();
        }
    }
    set->Release();
    return 0;
}
