// A small antispam library for the binding's tests, built in two variants:
// without AntiSpam_Reload (VX_STUB_NO_RELOAD), and with an AntiSpam_Reload
// that faults the way a damaged database would make it (VX_STUB_FAULTING_RELOAD).
// Every engine is a heap word; scans give 0 points and an empty report.

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#define VX_EXPORT extern "C" __attribute__((visibility("default")))

VX_EXPORT void* AntiSpam_Init(const void*) { return std::calloc(1, 8); }

VX_EXPORT void AntiSpam_Exit(void* handle) { std::free(handle); }

VX_EXPORT void* AntiSpam_StartScan(void* handle, const void*) { return handle != nullptr ? std::malloc(1) : nullptr; }

VX_EXPORT int32_t AntiSpam_GetResult(void* context, char* buffer, uint32_t length) {
    std::free(context);
    if (buffer != nullptr && length != 0)
        buffer[0] = '\0';
    return 0;
}

VX_EXPORT int32_t AntiSpam_GetAsdbVersion(void*, void* record, char*, uint32_t) {
    // Module version 3.2.1, database serial 5 of 2024-02-03 04:05:06 UTC.
    auto* words = static_cast<uint32_t*>(record);
    words[4] = (2024u << 16) | (2u << 8) | 3u;
    words[5] = (4u << 16) | (5u << 8) | 6u;
    words[7] = 5;
    words[8] = 3002001;
    return 0;
}

#if defined(VX_STUB_FAULTING_RELOAD)
namespace {
// A page that exists but cannot be read.
__attribute__((noinline, no_sanitize("address", "undefined"))) int ReadThrough(volatile int* pointer) {
    return *pointer;
}
} // namespace

VX_EXPORT int32_t AntiSpam_Reload(void*) {
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return ReadThrough(static_cast<volatile int*>(page));
}
#elif !defined(VX_STUB_NO_RELOAD)
VX_EXPORT int32_t AntiSpam_Reload(void*) { return 0; }
#endif
