/*
 * Classifies URLs and IPv4 addresses through a filter library loaded at run time. Load waits for
 * the load event, imports the library's functions and runs Initialize; Reload runs Initialize
 * again. Initialize hands the settings to the library, reads back its version record and publishes
 * new name tables. The lock covers the settings and Initialize, while lookups take no lock and
 * reach the engine through the atomically stored handle. Names become bits by way of the table in
 * the caller's set, not the published one.
 */
#include "access/urlfilter/ZorvekUdbFilter.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>

#include "access/names/GeoTables.h"
#include "access/urlfilter/UrlFilterAnswer.h"
#include "access/urlfilter/UrlFilterSwitch.h"
#include "core/containers/HeapCString.h"
#include "core/strings/AsciiCase.h"
#include "core/winport/ModuleLoading.h"
#include "service/log/FZvLogD.h"
#include "streams/store/CInfoStore.h"

namespace {

constexpr char kLibraryPath[] = "antispam/filtra_l64.so";
constexpr char kDatabasePath[] = "antispam/urlfilter.udb";
constexpr u32 kScanBufferSize = 8192;
constexpr u32 kTextBufferSize = 2048;
constexpr u32 kVersionTextSize = 256;
// The text "UrlFilter:" that the version text begins with.
constexpr u32 kVersionPrefixLength = 10;
// Country field of the geolocation result area; the continent field lies
// 64 bytes behind it.
constexpr u32 kContinentFieldOffset = 64;

// Used when the library exports no geolocation function, so that Geolocate needs no null test. It
// leaves the continent field untouched, and Geolocate then derives the continent from the country.
uint32_t NoIpToCountry(void*, uint32_t, char* country) {
    country[0] = '-';
    country[1] = '-';
    country[2] = '\0';
    return 0;
}

bool IsRegularFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a filter of this process has run with the database; whether the
// missing database was already told. Each configuration load may build a
// new filter, so these live for the process.
bool g_databaseUsed = false;
bool g_missingTold = false;

// The database is enabled but not installed. Once it was in use, it went
// missing: a failure for the administrator. On a tree that never had one
// (a fresh installation) one information line says what that means.
void TellDatabaseMissing(bool haveLists) {
    if (__atomic_load_n(&g_databaseUsed, __ATOMIC_ACQUIRE)) {
        g_zvlogGlobal.Print(LOGT_WARN, "ZorvekUDB: UDB enabled but not found, disabling UDB");
        return;
    }
    // The exchange returns the earlier value, so only the first caller goes on to print.
    if (__atomic_exchange_n(&g_missingTold, true, __ATOMIC_ACQ_REL)) return;
    if (haveLists) {
        g_zvlogGlobal.Print(LOGT_INFO, "ZorvekUDB: no URL database installed as %s; URL categories come from the URL "
                            "lists alone", kDatabasePath);
    } else {
        g_zvlogGlobal.Print(LOGT_INFO, "ZorvekUDB: URL categories are off until a URL database is installed as %s",
                            kDatabasePath);
    }
}

} // namespace

namespace CURLfilter {

ZorvekUDB::ZorvekUDB(bool initializeLater) {
    UrlFilterLoadEvent();
    m_name = kNameZorvekUDB;
    m_init.size = sizeof m_init;
    // The reset happens before the switch starts the load thread, so this filter's Load stops at
    // its wait until the event is set again.
    if (initializeLater) {
        UrlFilterLoadEvent().Reset();
        g_zvlogGlobal.Print(LOGT_INFO, "ZorvekUDB: Will initialize later");
    }
}

ZorvekUDB::~ZorvekUDB() {
    pthread_mutex_destroy(&m_lock);
    // The information record belongs to the library's heap.
    if (m_info != nullptr && m_freeBuffer != nullptr)
        m_freeBuffer(m_info);
}

bool ZorvekUDB::Configure(const CCfgTree* tree, const FUpstreamProxy*) {
    // Initialize reads the settings under the same lock and passes on a pointer into the path
    // text, which Update may free. A configuration load therefore waits here while a load or
    // reload is initialising.
    pthread_mutex_lock(&m_lock);
    const bool changed = m_settings.Update(tree);
    pthread_mutex_unlock(&m_lock);
    return changed;
}

bool ZorvekUDB::Load() {
    UrlFilterLoadEvent().Wait(INFINITE);
    void* library = LoadLibraryExA(kLibraryPath, nullptr, 0);
    if (library == nullptr) {
        g_zvlogGlobal.Print(LOGT_WARN, "ZorvekUDB: Failed to load shared library");
        return false;
    }
    m_initFn = reinterpret_cast<InitFn>(GetProcAddress(library, "UrlFilter_Init"));
    m_exit = reinterpret_cast<ExitFn>(GetProcAddress(library, "UrlFilter_Exit"));
    m_reload = reinterpret_cast<ReloadFn>(GetProcAddress(library, "UrlFilter_Reload"));
    m_scan = reinterpret_cast<ScanFn>(GetProcAddress(library, "UrlFilter_Scan"));
    m_version = reinterpret_cast<VersionFn>(GetProcAddress(library, "UrlFilter_GetUrldbVersion"));
    m_freeBuffer = reinterpret_cast<FreeBufferFn>(GetProcAddress(library, "AntiSpam_FreeBuffer"));
    m_exFunc = reinterpret_cast<ExFuncFn>(GetProcAddress(library, "AntiSpam_ExFunc"));
    if (m_initFn == nullptr || m_exit == nullptr || m_reload == nullptr || m_scan == nullptr ||
        m_version == nullptr || m_freeBuffer == nullptr || m_exFunc == nullptr) {
        g_zvlogGlobal.Print(LOGT_WARN, "ZorvekUDB: Failed to import functions from shared library");
        // The library stays loaded: it may hold state that other modules of
        // the process share.
        return false;
    }
    // The one optional import: without it URLs are still categorised.
    m_ipToCountry = reinterpret_cast<IpToCountryFn>(GetProcAddress(library, "UrlFilter_IpToCountry"));
    if (m_ipToCountry == nullptr) {
        g_zvlogGlobal.Print(LOGT_WARN, "ZorvekUDB: Geolocating not supported by dll");
        m_ipToCountry = NoIpToCountry;
    }
    // Set only once the imports are in place: Reload and Categorize take a non-null library as the
    // sign that the function pointers can be called.
    m_library = library;
    pthread_mutex_lock(&m_lock);
    const bool ok = Initialize();
    pthread_mutex_unlock(&m_lock);
    return ok;
}

bool ZorvekUDB::Reload() {
    if (m_library == nullptr)
        return false;
    pthread_mutex_lock(&m_lock);
    const bool ok = Initialize();
    pthread_mutex_unlock(&m_lock);
    return ok;
}

// Runs with m_lock held. The first successful call creates the engine and stores its handle; later
// calls reload that same engine with the present settings.
bool ZorvekUDB::Initialize() {
    m_init.size = sizeof m_init;
    m_init.lists = m_settings.paths != nullptr ? m_settings.paths : "";
    bool useDatabase = m_settings.udbEnable;
    // Checked on each call, so a database installed or removed in the meantime is noticed at the
    // next reload.
    if (useDatabase && !IsRegularFile(kDatabasePath)) {
        useDatabase = false;
        TellDatabaseMissing(m_init.lists[0] != '\0');
    }
    // The empty path is the library's default: urlfilter.udb beside it.
    m_init.database = useDatabase ? "" : nullptr;
    m_init.flags = m_settings.reportUnknownUrls ? kUrlFilterFlagReporting : 0;

    void* handle = Handle();
    // Applies only before the first initialisation; once a handle exists, the library is asked to
    // reload even with neither source.
    if (handle == nullptr && !useDatabase && m_init.lists[0] == '\0') {
        // Neither a database nor a URL list: the library has nothing to
        // load and would refuse. A reload after the database was installed
        // starts the filter.
        return false;
    }
    if (handle == nullptr) {
        const u32 rc = m_initFn(&m_init, &handle);
        if (rc != 0) {
            g_zvlogGlobal.Print(LOGT_WARN, "ZorvekUDB: Initialize (UrlFilter) failed, code %u", rc);
            return false;
        }
        // Stored only after the library has initialised the engine, since Categorize and Geolocate
        // pick the handle up without the lock.
        __atomic_store_n(&m_handle, handle, __ATOMIC_RELEASE);
    } else {
        // A refused reload leaves the library's engine in place: the filter
        // keeps answering from it.
        const u32 rc = m_reload(handle, &m_init);
        // Returning here also keeps the description and the published tables as they were.
        if (rc != 0) {
            g_zvlogGlobal.Print(LOGT_WARN, "ZorvekUDB: Initialize (UrlFilter) failed, code %u", rc);
            return false;
        }
    }

    UrlDbVersionRecord* info = nullptr;
    char text[kVersionTextSize] = "";
    const u32 rc = m_version(handle, &info, text, sizeof text);
    if (rc != 0 || info == nullptr) {
        g_zvlogGlobal.Print(LOGT_WARN, "ZorvekUDB: GetUrldbVersion failed, code %u", rc);
        // A record can come back along with an error code; it is freed here, and the one in m_info
        // stays.
        if (info != nullptr)
            m_freeBuffer(info);
        return false;
    }
    text[sizeof text - 1] = '\0';
    const char* found = std::strstr(text, " version:");
    // The description lies between the prefix with its blank and " version:". In "UrlFilter: abc
    // version:5" the match is at 14, the text is cut there and "abc" is taken from offset 11. In
    // "UrlFilter: version:5" the match is at 10, directly behind the prefix: there is no
    // description, and the database counts as disabled.
    if (found != nullptr && found - text != kVersionPrefixLength) {
        text[found - text] = '\0';
        const char* description = std::strlen(text) > kVersionPrefixLength + 1 ? text + kVersionPrefixLength + 1 : "";
        std::strncpy(UrlFilterInfoText, description, sizeof UrlFilterInfoText - 1);
        UrlFilterInfoText[sizeof UrlFilterInfoText - 1] = '\0';
        g_zvlogGlobal.Print(LOGT_INFO, "ZorvekUDB initialized, info '%s'", UrlFilterInfoText);
    } else {
        std::strcpy(UrlFilterInfoText, "UDB is disabled");
        g_zvlogGlobal.Print(LOGT_INFO, "ZorvekUDB initialized, %s", UrlFilterInfoText);
    }
    // Set only after the library has accepted the settings and given its version; from then on
    // TellDatabaseMissing treats an absent database as a loss, not as a fresh installation.
    if (useDatabase) __atomic_store_n(&g_databaseUsed, true, __ATOMIC_RELEASE);
    g_infoStore.SetValueF(UrlFilterInfoText, "modules/udb");
    g_infoStore.SaveIfChanged();

    // The tables copy the names: the previous record can go.
    const u32 count = info->categoryCount;
    const char* names[kNameTableMaxEntries];
    u32 taken = 0;
    // One of the 256 positions is left for "none", which the table puts first, so category i gets
    // position i + 1. Of 300 categories the first 255 are taken, at positions 1 to 255.
    for (u32 i = 0; i < count && taken < kNameTableMaxEntries - 1; ++i)
        names[taken++] = info->categories[i].name;
    g_categoryNameTable.Publish(BuildCategoryNameTable(names, taken));
    g_countryNameTable.Publish(BuildCountryNameTable());
    g_continentNameTable.Publish(BuildContinentNameTable());
    if (m_info != nullptr)
        m_freeBuffer(m_info);
    m_info = info;
    return true;
}

// The caller must have put a table into the set; with a null table no name is found and the set
// stays empty. Empty is not the same as "none", which is bit 0.
void ZorvekUDB::Categorize(UrlFilterNameSet& set, const char* url) {
    set.Clear();
    void* handle = Handle();
    if (m_library == nullptr || handle == nullptr || url == nullptr)
        return;
    char buffer[kScanBufferSize];
    // If the scan writes nothing, the text is empty and yields no fields.
    buffer[0] = '\0';
    m_scan(handle, url, buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    // Fields arrive from last to first. With the table none, ads, news the answer "news,ads,xyz"
    // skips xyz, then sets bits 1 and 2. For "none,ads" bit 1 is set first, then "none" clears it,
    // leaves bit 0 alone and ends the walk.
    ForEachCategoryField(buffer, [&set](const char* name, u32 length) {
        const i32 position = LookupNameNoCase(set.table, name, length);
        if (position < 0)
            return true;
        if (position == 0) {
            set.SetNone();
            return false;
        }
        set.Set(static_cast<u32>(position));
        return true;
    });
}

bool ZorvekUDB::Geolocate(UrlFilterNameSet& countries, UrlFilterNameSet& continents, u32 address, u32) {
    countries.Clear();
    continents.bits[0] = 0;
    void* handle = Handle();
    if (handle == nullptr)
        return true;
    // Zeroed, so that a continent the library did not write reads as empty below. The library gets
    // only the country pointer and reaches the continent field at its fixed distance.
    char area[kContinentFieldOffset + 4] = {};
    char* country = area;
    char* continent = area + kContinentFieldOffset;
    m_ipToCountry(handle, htonl(address), country);
    country[2] = '\0';
    if (country[0] != '\0') {
        // A code that the table does not have leaves the country set empty.
        const i32 position = LookupNameNoCase(countries.table, country);
        if (position >= 0)
            countries.Set(static_cast<u32>(position));
    }
    if (continent[0] == '\0') {
        // The library names only the country: its continent comes from the
        // built-in table.
        std::strcpy(continent, "--");
        // The comparison below is exact, so the code is raised to capitals first: "de" is searched
        // as "DE". A country without a match keeps the continent "--".
        char upper[3] = {static_cast<char>(AsciiToUpper(static_cast<u8>(country[0]))),
                         static_cast<char>(AsciiToUpper(static_cast<u8>(country[1]))), '\0'};
        for (u32 i = 0; i < kGeoCountryCount; ++i) {
            if (std::strcmp(kGeoCountryCodes[i], upper) == 0) {
                std::strcpy(continent, kGeoCountryContinents[i]);
                break;
            }
        }
    }
    continent[2] = '\0';
    const i32 position = LookupNameNoCase(continents.table, continent);
    // Only the first word was cleared above, so a bit from 64 up would land in a word this method
    // does not manage.
    if (position >= 0 && position < 64)
        continents.Set(static_cast<u32>(position));
    return true;
}

void ZorvekUDB::GetCategoryText(const char* language, const char* category, char** out) {
    void* handle = Handle();
    if (handle == nullptr || category == nullptr) {
        AssignCStringCopy(out, nullptr);
        return;
    }
    const char* lang = language != nullptr ? language : "en";
    char buffer[kTextBufferSize];
    buffer[0] = '\0';
    m_exFunc(kAntiSpamExCategoryDescription, handle, category, lang, buffer, kTextBufferSize);
    // An empty answer is asked for again in English, unless English was the language already
    // tried. If that is empty too, the caller gets an empty text.
    if (buffer[0] == '\0' && strcasecmp(lang, "en") != 0)
        m_exFunc(kAntiSpamExCategoryDescription, handle, category, "en", buffer, kTextBufferSize);
    buffer[sizeof buffer - 1] = '\0';
    AssignCStringCopy(out, buffer);
}

void ZorvekUDB::GetCountryName(const char*, const char* code, char** out) {
    // Emptied first, so a null or unknown code gives the empty text. The name comes from the
    // built-in table whatever the language, and needs no loaded library.
    AssignCStringCopy(out, nullptr);
    if (code == nullptr)
        return;
    for (u32 i = kGeoCountryCount; i-- > 0;) {
        if (strcasecmp(kGeoCountryCodes[i], code) == 0) {
            AssignCStringCopy(out, kGeoCountryNames[i]);
            return;
        }
    }
}

void ZorvekUDB::GetContinentName(const char*, const char* code, char** out) {
    AssignCStringCopy(out, nullptr);
    if (code == nullptr)
        return;
    // Searched without regard to case from the last entry down, as for countries.
    for (u32 i = kGeoContinentCount; i-- > 0;) {
        if (strcasecmp(kGeoContinentCodes[i], code) == 0) {
            AssignCStringCopy(out, kGeoContinentNames[i]);
            return;
        }
    }
}

// Nothing is unloaded or freed: a session may still be inside the retired filter and need its
// library and handle. Only the load event is set, and only by a filter that was initialised, so
// that a load waiting on it can go on.
void ZorvekUDB::Release() {
    if (m_library != nullptr && Handle() != nullptr)
        UrlFilterLoadEvent().Set();
}

} // namespace CURLfilter
