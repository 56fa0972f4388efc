// libFuzzer target: a brand's response texts as an administrator puts them
// in the brand's folder: the input is split at lines "--next--" into files
// of the folder, the first named by byte 0 (the page kinds in order, then
// "strings.ini") and each next one the kind after it. The set loads each
// page from the brand or, where the brand's is missing or does not parse,
// the built-in one of the source tree, and the string table likewise.
//
// Checks: the load succeeds (the built-in texts are complete) with every
// page and the string table present, and a string looked up is text.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "access/build/ResponseTextSet.h"
#include "fuzz/ScratchFiles.h"
#include "fuzz/ResponseLoader.h"

namespace {

constexpr u32 kNames = kResponseKindCount + 1;  // the pages and strings.ini


std::string FileName(u32 index) {
    return index < kResponseKindCount ? std::string(kResponseKindNames[index]) + ".html" : "strings.ini";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    InstallResponseLoader();
    const std::string brand = ScratchFolder() + "brand/";
    mkdir(brand.c_str(), 0700);
    for (u32 i = 0; i < kNames; ++i) unlink((brand + FileName(i)).c_str());

    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string separator = "--next--\n";
    u32 index = data[0] % kNames;
    size_t begin = 0;
    for (u32 files = 0; files < kNames; ++files, index = (index + 1) % kNames) {
        size_t end = text.find(separator, begin);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        WriteScratchFile("brand/" + FileName(index), text.data() + begin, end - begin);
        if (last) break;
        begin = end + separator.size();
    }

    const std::string builtIn = std::string(VX_FUZZ_SOURCE_DIR) + "/access/messages/";
    ResponseTextSet set;
    FString_G error;
    if (!set.Load(brand.c_str(), builtIn.c_str(), error)) abort();
    for (FResponseFile* file : set.files)
        if (file == nullptr) abort();
    if (set.strings == nullptr) abort();
    static const char* const kKeys[] = {"VSCAN_FOUND", "title", "", "a/b"};
    for (const char* key : kKeys)
        if (set.GetString(key, "default") == nullptr) abort();
    return 0;
}
