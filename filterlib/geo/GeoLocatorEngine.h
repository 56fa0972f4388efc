#pragma once
// The geolocation engine behind a GeoLocator handle: countries, regions,
// locations and IPv4 ranges of one geolocator.ldb, their names as offsets
// into one string pool. Built once and read-only afterwards, so any number
// of threads may query it at once.
//
// Reads geolocator.ldb (from updates): untrusted input. Every index and text
// number is checked against its table before use; a damaged section leaves
// its table empty, never the process in trouble.

#include <atomic>

#include "filterlib/base/GrowArray.h"
#include "filterlib/geo/GeoLocatorApi.h"
#include "unpack/vdb/VdbFormat.h"

class CMyStream;

#pragma pack(push, 1)
struct GeoCountryEntry {
    char code[2];
    u16 continent;
    u32 name;  // pool offset once loaded
};
struct GeoRegionEntry {
    char code[2];
    u16 country;
    u32 name;
};
struct GeoLocationEntry {
    u32 id;
    u16 country;
    u16 region;  // 0: none
    u32 name;
    u32 value1;
    u32 value2;
};
struct GeoRangeEntry {
    u32 start;     // a.b.c.d as a * 2^24 + b * 2^16 + c * 2^8 + d
    u32 location;  // 0: none
};
#pragma pack(pop)
static_assert(sizeof(GeoCountryEntry) == 8 && sizeof(GeoRegionEntry) == 8, "8-byte entries");
static_assert(sizeof(GeoLocationEntry) == 20 && sizeof(GeoRangeEntry) == 8, "location and range entries");

class GeoLocatorEngine {
public:
    GeoLocatorEngine() = default;
    ~GeoLocatorEngine();
    GeoLocatorEngine(const GeoLocatorEngine&) = delete;
    GeoLocatorEngine& operator=(const GeoLocatorEngine&) = delete;

    // Builds the engine from the parameters (see GeoLocatorInitParams). A
    // database that does not open leaves the tables empty. Called once, on
    // a new engine. False only when the heap fails.
    bool Load(const GeoLocatorInitParams* params);
    // Reads the tables from a container stream; a section that cannot be
    // read leaves its table empty.
    void LoadDatabase(CMyStream* stream);

    // The answers of the exported functions (kGeoOk or kGeoNotFound).
    u32 FindIp4(u32 address, GeoRecord* record) const;
    u32 FindId(const GeoRecord* query, GeoRecord* output) const;
    u32 GetIndex(u32 level, u32 first, u32 count, u32* filled, GeoRecord* records) const;

    // A new version record (free with AntiSpam_FreeBuffer), or null when the
    // heap fails.
    GeoDbVersionRecord* NewVersionRecord() const;
    // Writes the version text into text (size bytes, more than 32).
    void FormatVersionText(char* text, u32 size) const;

    // The saved copy of the init parameters (its path owned by the engine).
    const GeoLocatorInitParams& Params() const { return m_params; }

    // References: the handle holds one, every running query one more. The
    // last release destroys the engine.
    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    u64 CountryCount() const { return m_countries.Count(); }
    u64 RangeCount() const { return m_ranges.Count(); }

private:
    void LoadPool(CMyStream* section);
    // Text number to pool offset; numbers beyond the pool name the empty
    // text at its end.
    u32 PoolOffset(u32 number) const;
    const char* Text(u32 offset) const { return m_pool.Items() + offset; }

    // Fills the record from the level's entry up to the continent; false
    // when the index lies outside its table.
    bool FillRecord(u32 level, u64 index, GeoRecord* record) const;
    bool FillLocation(u64 index, GeoRecord* record) const;
    bool FillRegion(u64 index, GeoRecord* record) const;
    bool FillCountry(u64 index, GeoRecord* record) const;
    bool FillContinent(u64 index, GeoRecord* record) const;

    i64 FindCountry(const char* code) const;
    i64 FindRegion(u16 country, const char* code) const;
    i64 FindLocation(u32 id) const;

    GrowArray<char> m_pool;          // always ends with a zero byte
    GrowArray<u32> m_textStarts;     // start offset of every text of the pool
    GrowArray<GeoCountryEntry> m_countries;
    GrowArray<GeoRegionEntry> m_regions;
    GrowArray<GeoLocationEntry> m_locations;
    GrowArray<GeoRangeEntry> m_ranges;

    char* m_databasePath = nullptr;  // heap text; null when none was loaded
    VdbHeader m_header{};
    u32 m_libraryVersion = 0;
    u32 m_osType = 0;
    GeoLocatorInitParams m_params{};
    char* m_database = nullptr;

    std::atomic<u32> m_refs{1};
};
