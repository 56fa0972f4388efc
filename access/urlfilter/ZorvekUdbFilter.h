#pragma once
// CURLfilter::ZorvekUDB: the URL filter that binds the filter library
// antispam/filtra_l64.so (relative to the installation directory, the
// service's working directory). It loads the library on the switch's
// thread, initialises one URL-category handle from the "zorvekudb" settings
// and publishes the category, country and continent name tables. The
// library, its handle and the information record stay for the filter's
// lifetime; the handle is never passed to UrlFilter_Exit.

#include <pthread.h>

#include "access/urlfilter/CURLfilter.h"
#include "access/urlfilter/UrlFilterSettings.h"
#include "filterlib/frame/FiltraApi.h"

namespace CURLfilter {

class ZorvekUDB : public base {
public:
    // With initializeLater the load waits until the scanner has set
    // UrlFilterLoadEvent.
    explicit ZorvekUDB(bool initializeLater);
    ~ZorvekUDB() override;

    // Clears the set and sets the categories that the library names for url.
    void Categorize(UrlFilterNameSet& set, const char* url) override;
    void GetCategoryText(const char* language, const char* category, char** out) override;
    void GetCountryName(const char* language, const char* code, char** out) override;
    void GetContinentName(const char* language, const char* code, char** out) override;
    bool Geolocate(UrlFilterNameSet& countries, UrlFilterNameSet& continents, u32 address, u32 unused) override;
    bool Configure(const CCfgTree* tree, const FUpstreamProxy* proxy) override;
    // Waits for UrlFilterLoadEvent, loads the library, binds its functions
    // and initialises the handle. False (with a WARN line) on any failure.
    bool Load() override;
    // Re-initialises the handle from the current settings; false without a
    // library or when that fails. A failure keeps the library's engine in
    // force.
    bool Reload() override;
    // Sets UrlFilterLoadEvent when the filter holds a library and a handle.
    void Release() override;

    bool HasHandle() const { return __atomic_load_n(&m_handle, __ATOMIC_ACQUIRE) != nullptr; }

private:
    using InitFn = uint32_t (*)(const UrlFilterInitParams*, void**);
    using ExitFn = void (*)(void*);
    using ReloadFn = uint32_t (*)(void*, const UrlFilterInitParams*);
    using ScanFn = uint32_t (*)(void*, const char*, char*, uint64_t);
    using VersionFn = uint32_t (*)(void*, UrlDbVersionRecord**, char*, uint32_t);
    using FreeBufferFn = void (*)(void*);
    using ExFuncFn = int32_t (*)(uint32_t, ...);
    using IpToCountryFn = uint32_t (*)(void*, uint32_t, char*);

    // Initialises (no handle yet) or reloads the handle, reads the version
    // and publishes the name tables. Caller holds m_lock.
    bool Initialize();
    void* Handle() const { return __atomic_load_n(&m_handle, __ATOMIC_ACQUIRE); }

    void* m_library = nullptr;
    void* m_handle = nullptr;
    UrlFilterInitParams m_init{};
    UrlDbVersionRecord* m_info = nullptr;
    InitFn m_initFn = nullptr;
    ExitFn m_exit = nullptr;
    ReloadFn m_reload = nullptr;
    ScanFn m_scan = nullptr;
    VersionFn m_version = nullptr;
    FreeBufferFn m_freeBuffer = nullptr;
    ExFuncFn m_exFunc = nullptr;
    IpToCountryFn m_ipToCountry = nullptr;
    UrlFilterSettings m_settings;
    // Serialises Configure, Reload and the initialisation: the settings and
    // the init block are read and written only under it.
    pthread_mutex_t m_lock = PTHREAD_MUTEX_INITIALIZER;
};

} // namespace CURLfilter
