// The exported UrlFilter functions. A handle is an EngineCell; the value -1
// and null are never handles.

#include <cstdio>
#include <cstring>
#include <new>

#include "filterlib/frame/EngineCell.h"
#include "filterlib/frame/FiltraApi.h"
#include "filterlib/url/UrlFilterEngine.h"
#include "filterlib/url/UrlFilterExtra.h"
#include "filterlib/url/UrlKeys.h"

namespace {

using UrlCell = EngineCell<UrlFilterEngine>;
using UrlEngine = BorrowedEngine<UrlFilterEngine>;

// Maps both invalid values to null, so the callers have one case to handle.
UrlCell* CellOf(void* handle) {
    if (handle == nullptr || handle == reinterpret_cast<void*>(-1))
        return nullptr;
    return static_cast<UrlCell*>(handle);
}

// A new engine loaded from params, or null.
UrlFilterEngine* BuildEngine(const UrlFilterInitParams* params) {
    auto* engine = new (std::nothrow) UrlFilterEngine();
    if (engine == nullptr)
        return nullptr;
    // A new engine starts with one reference, so this Release destroys it together with everything
    // Load had built.
    if (engine->Load(params) != kUrlFilterOk) {
        engine->Release();
        return nullptr;
    }
    // The caller receives that single reference and must pass it on or release it.
    return engine;
}

} // namespace

extern "C" {

// The handle variable is written only on success; after a failure it still holds what the caller
// had in it.
__attribute__((visibility("default"))) uint32_t UrlFilter_Init(const UrlFilterInitParams* params, void** handle) {
    if (handle == nullptr)
        return kUrlFilterLoadFailed;
    UrlFilterEngine* engine = BuildEngine(params);
    if (engine == nullptr)
        return kUrlFilterLoadFailed;
    // The cell takes over the engine's reference. Without a cell nobody holds it, so it is
    // released here.
    auto* cell = new (std::nothrow) UrlCell(engine);
    if (cell == nullptr) {
        engine->Release();
        return kUrlFilterLoadFailed;
    }
    *handle = cell;
    return kUrlFilterOk;
}

// The new engine is built completely before the swap. If that fails, the handle keeps answering
// from the old one.
__attribute__((visibility("default"))) uint32_t UrlFilter_Reload(void* handle, const UrlFilterInitParams* params) {
    UrlCell* cell = CellOf(handle);
    if (cell == nullptr)
        return kUrlFilterLoadFailed;
    UrlFilterEngine* engine;
    if (params != nullptr) {
        engine = BuildEngine(params);
    } else {
        // The parameters belong to the current engine, so it stays borrowed while BuildEngine
        // copies them. The borrow ends with this block, before the swap.
        UrlEngine current(cell);
        if (!current)
            return kUrlFilterLoadFailed;
        engine = BuildEngine(&current->Params());
    }
    if (engine == nullptr)
        return kUrlFilterLoadFailed;
    // Queries that borrowed the old engine keep it until they return; the
    // last of them destroys it.
    cell->Replace(engine);
    return kUrlFilterOk;
}

// Deleting null does nothing, so null and -1 are accepted here.
__attribute__((visibility("default"))) void UrlFilter_Exit(void* handle) { delete CellOf(handle); }

__attribute__((visibility("default"))) uint32_t UrlFilter_Scan(void* handle, const char* url, char* buffer,
                                                               uint64_t size) {
    if (buffer == nullptr || size == 0)
        return kUrlFilterNoHost;
    // Emptied before the handle and the URL are tested, so the caller finds a terminated text even
    // when the call fails.
    buffer[0] = '\0';
    UrlEngine engine(CellOf(handle));
    if (!engine || url == nullptr)
        return kUrlFilterNoHost;
    return engine->FormatCategories(url, buffer, size) ? kUrlFilterOk : kUrlFilterNoHost;
}

// Needs no handle: the keys depend on the URL alone. The result is the number of characters
// written, without the zero.
__attribute__((visibility("default"))) uint32_t UrlFilter_CrcList(const char* url, uint32_t maxKeyLength,
                                                                  char* buffer, uint32_t size) {
    constexpr u32 kLineRoom = 26; // the longest line and its zero
    if (buffer == nullptr || size == 0)
        return 0;
    buffer[0] = '\0';
    if (url == nullptr || size < kLineRoom)
        return 0;
    GrowArray<UrlKeyLength> keys;
    if (!ComputeUrlKeys(url, maxKeyLength, &keys))
        return 0;
    u32 written = 0;
    // A line is started only while 26 bytes are left. With size 60 and lines of 21 characters two
    // are written; a third is not tried, as 42 + 26 exceeds 60.
    for (u64 i = 0; i < keys.Count() && written + kLineRoom <= size; ++i)
        written += static_cast<u32>(std::snprintf(buffer + written, size - written, "0x%.16llX,%u\n",
                                                  static_cast<unsigned long long>(keys[i].key), keys[i].length));
    return written;
}

// Returns kUrlFilterOk even without an engine or when the record could not be built, so callers
// must test the record for null. Without an engine the text buffer is left untouched.
__attribute__((visibility("default"))) uint32_t UrlFilter_GetUrldbVersion(void* handle, UrlDbVersionRecord** record,
                                                                          char* text, uint32_t size) {
    UrlEngine engine(CellOf(handle));
    if (!engine) {
        if (record != nullptr)
            *record = nullptr;
        return kUrlFilterOk;
    }
    // The record is built even when the caller does not take it.
    UrlDbVersionRecord* built = engine->NewVersionRecord();
    if (record != nullptr)
        *record = built;
    else
        std::free(built);
    // Buffers of 32 bytes or less are not written at all; in larger ones a long text is cut to
    // fit.
    if (text != nullptr && size > 32)
        engine->FormatVersionText(text, size);
    return kUrlFilterOk;
}

__attribute__((visibility("default"))) uint32_t UrlFilter_GetCatDesc(void* handle, const char* category,
                                                                     const char* language, char* buffer,
                                                                     uint32_t size) {
    return UrlFilterCategoryDescription(handle, category, language, buffer, size) == 0 ? kUrlFilterOk
                                                                                        : kUrlFilterNotFound;
}

// The country buffer must hold three bytes: two letters and a zero. It becomes an empty text when
// no country is found.
__attribute__((visibility("default"))) uint32_t UrlFilter_IpToCountry(void* handle, uint32_t address,
                                                                      char* country) {
    if (country == nullptr)
        return kUrlFilterNoCountry;
    UrlEngine engine(CellOf(handle));
    if (!engine) {
        country[0] = '\0';
        return kUrlFilterNoCountry;
    }
    return engine->IpToCountry(address, country);
}

} // extern "C"

// The description lookup of AntiSpam_ExFunc operation 2. -3 when there is
// none; 0 with at most size - 1 bytes and a zero copied (nothing for size 0).
int32_t UrlFilterCategoryDescription(void* handle, const char* category, const char* language, char* buffer,
                                     uint32_t size) {
    // The borrow lasts until the return, so a reload in another thread cannot destroy the engine
    // while its description is being copied.
    UrlEngine engine(CellOf(handle));
    const char* description = engine ? engine->FindDescription(category, language) : nullptr;
    if (description == nullptr)
        return -3;
    // Without a buffer the result is still 0, which lets a caller ask whether a description
    // exists.
    if (buffer != nullptr && size != 0) {
        size_t n = std::strlen(description);
        // With size 8, a description of 10 bytes is cut to 7 and the zero.
        if (n > size - 1)
            n = size - 1;
        std::memcpy(buffer, description, n);
        buffer[n] = '\0';
    }
    return 0;
}
