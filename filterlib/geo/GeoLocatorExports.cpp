// The exported GeoLocator functions. A handle is an EngineCell; the value -1
// and null are never handles. Every query borrows the engine for its
// duration, so a reload never frees an engine under a running query.

#include <cstdlib>
#include <new>

#include "filterlib/frame/EngineCell.h"
#include "filterlib/geo/GeoLocatorApi.h"
#include "filterlib/geo/GeoLocatorEngine.h"

namespace {

using GeoCell = EngineCell<GeoLocatorEngine>;
using GeoEngine = BorrowedEngine<GeoLocatorEngine>;

// Maps the two non-handle values to null, so the exports need only one test. Any other value must
// be a cell from GeoLocator_Init that GeoLocator_Exit has not deleted yet.
GeoCell* CellOf(void* handle) {
    if (handle == nullptr || handle == reinterpret_cast<void*>(-1))
        return nullptr;
    return static_cast<GeoCell*>(handle);
}

// A new engine built from params, or null when the heap fails.
GeoLocatorEngine* BuildEngine(const GeoLocatorInitParams* params) {
    auto* engine = new (std::nothrow) GeoLocatorEngine();
    if (engine == nullptr)
        return nullptr;
    // A database that does not open still passes here with empty tables; only a heap failure gets
    // to the Release, which drops the engine's first reference and so destroys it.
    if (!engine->Load(params)) {
        engine->Release();
        return nullptr;
    }
    return engine;
}

} // namespace

extern "C" {

// Builds the engine first and the cell around it second. *handle is written only on success, so
// after a failure the caller's variable keeps its old value.
__attribute__((visibility("default"))) uint32_t GeoLocator_Init(const GeoLocatorInitParams* params, void** handle) {
    if (handle == nullptr)
        return kGeoNotFound;
    GeoLocatorEngine* engine = BuildEngine(params);
    if (engine == nullptr)
        return kGeoNotFound;
    auto* cell = new (std::nothrow) GeoCell(engine);
    if (cell == nullptr) {
        // No cell took the engine over, so its initial reference is still held here and has to be
        // dropped.
        engine->Release();
        return kGeoNotFound;
    }
    *handle = cell;
    return kGeoOk;
}

// Swaps in a newly built engine behind the same handle. Null params mean building again from the
// saved ones. The new engine is complete before Replace, so a failed build leaves the old one
// answering.
__attribute__((visibility("default"))) uint32_t GeoLocator_Reload(void* handle, const GeoLocatorInitParams* params) {
    GeoCell* cell = CellOf(handle);
    if (cell == nullptr)
        return kGeoNotFound;
    GeoLocatorEngine* engine;
    if (params != nullptr) {
        engine = BuildEngine(params);
    } else {
        // The borrow has to last through BuildEngine: Params() refers into the current engine,
        // which also owns the path text, and another reload could release that engine meanwhile.
        GeoEngine current(cell);
        if (!current)
            return kGeoNotFound;
        engine = BuildEngine(&current->Params());
    }
    if (engine == nullptr)
        return kGeoNotFound;
    // Queries that borrowed the old engine keep it until they return; the
    // last of them destroys it.
    cell->Replace(engine);
    return kGeoOk;
}

// Null and -1 both become a null pointer here, and deleting that does nothing.
__attribute__((visibility("default"))) void GeoLocator_Exit(void* handle) { delete CellOf(handle); }

__attribute__((visibility("default"))) uint32_t GeoLocator_FindIp4(void* handle, uint32_t address, GeoRecord* record) {
    if (record == nullptr)
        return kGeoNotFound;
    GeoEngine engine(CellOf(handle));
    // Without an engine the record is cleared, so the caller reads zeros and not leftovers.
    // FindId, by contrast, leaves its output untouched in this case.
    if (!engine) {
        *record = GeoRecord{};
        return kGeoNotFound;
    }
    return engine->FindIp4(address, record);
}

__attribute__((visibility("default"))) uint32_t GeoLocator_FindId(void* handle, const GeoRecord* query,
                                                                  GeoRecord* output) {
    if (query == nullptr || output == nullptr)
        return kGeoNotFound;
    GeoEngine engine(CellOf(handle));
    return engine ? engine->FindId(query, output) : kGeoNotFound;
}

__attribute__((visibility("default"))) uint32_t GeoLocator_GetIndex(void* handle, uint32_t level, uint32_t first,
                                                                    uint32_t count, uint32_t* filled,
                                                                    GeoRecord* records) {
    GeoEngine engine(CellOf(handle));
    if (!engine) {
        if (filled != nullptr)
            *filled = 0;
        return kGeoNotFound;
    }
    return engine->GetIndex(level, first, count, filled, records);
}

// Returns kGeoOk even without an engine; the caller has to look at *record, which is null then and
// also when the heap fails. Both outputs are optional.
__attribute__((visibility("default"))) uint32_t GeoLocator_GetGldbVersion(void* handle, GeoDbVersionRecord** record,
                                                                          char* text, uint32_t size) {
    GeoEngine engine(CellOf(handle));
    if (!engine) {
        if (record != nullptr)
            *record = nullptr;
        return kGeoOk;
    }
    if (record != nullptr)
        *record = engine->NewVersionRecord();
    // FormatVersionText requires more than 32 bytes; a smaller buffer is left as it was.
    if (text != nullptr && size > 32)
        engine->FormatVersionText(text, size);
    return kGeoOk;
}

} // extern "C"
