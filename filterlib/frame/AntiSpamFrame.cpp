// The frame functions of the AntiSpam family that the URL-filter binding
// uses next to the UrlFilter functions: freeing the library's buffers and
// the extra-function entry.

#include <cstdarg>
#include <cstdlib>

#include "filterlib/antispam/AntiSpamHandle.h"
#include "filterlib/frame/FiltraApi.h"
#include "net/dns/CDnsCache.h"
#include "filterlib/url/UrlFilterExtra.h"

extern "C" {

// Plain free works because the library hands out single malloc-family blocks. A version record
// with its trailing path text, for example, is one calloc block, so one call releases everything.
__attribute__((visibility("default"))) void AntiSpam_FreeBuffer(void* buffer) { std::free(buffer); }

// The operation decides which variable arguments are read, so callers must pass exactly those
// types in that order. An unknown operation reads none and returns -1.
__attribute__((visibility("default"))) int32_t AntiSpam_ExFunc(uint32_t operation, ...) {
    va_list args;
    va_start(args, operation);
    int32_t result = -1;
    if (operation == kAntiSpamExDnsCacheStats) {
        void* handle = va_arg(args, void*);
        uint64_t* outputs[4];
        for (uint64_t*& out : outputs)
            out = va_arg(args, uint64_t*);
        // From here -2 stands for a null handle or a null output pointer. Nothing has been written
        // at that point.
        result = -2;
        if (handle != nullptr && outputs[0] != nullptr && outputs[1] != nullptr && outputs[2] != nullptr &&
            outputs[3] != nullptr) {
            // Zeroing first means that a cell without an engine, or an engine without a cache,
            // reports four zeros and still returns 0.
            for (uint64_t* out : outputs)
                *out = 0;
            // Holds a reference until the end of this block, so a concurrent reload cannot destroy
            // the engine while its cache counters are read.
            BorrowedEngine<AntiSpamEngine> engine(AntiSpamCellOf(handle));
            if (engine && engine->DnsCache() != nullptr) {
                CDnsCache* cache = engine->DnsCache();
                *outputs[0] = cache->entries.load();
                *outputs[1] = cache->hits.load();
                *outputs[2] = cache->misses.load();
                *outputs[3] = cache->MemoryUsage();
            }
            result = 0;
        }
    } else if (operation == kAntiSpamExCategoryDescription) {
        void* handle = va_arg(args, void*);
        const char* category = va_arg(args, const char*);
        const char* language = va_arg(args, const char*);
        char* buffer = va_arg(args, char*);
        uint32_t size = va_arg(args, uint32_t);
        result = UrlFilterCategoryDescription(handle, category, language, buffer, size);
    }
    va_end(args);
    return result;
}

} // extern "C"
