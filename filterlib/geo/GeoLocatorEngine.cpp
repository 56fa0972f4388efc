/*
 * Loads a geolocation database into memory tables and answers address, code, id and listing
 * queries from them. Load copies the parameters and opens the file; LoadDatabase then reads the
 * text pool before the tables, because their name fields are converted from text numbers to pool
 * offsets. Entries refer to their parents by table index, and the Fill functions follow those
 * indexes upwards to complete a GeoRecord. Entry 0 of the country, region and location tables is a
 * placeholder, which searches and listings skip. The query methods are const and only read what
 * loading left behind.
 */
#include "filterlib/geo/GeoLocatorEngine.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/winport/FileHandles.h"
#include "core/winport/TimeRecords.h"
#include "filterlib/frame/LibraryFrame.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "unpack/vdb/VdbContainer.h"

namespace {

constexpr u32 kParamsSize = sizeof(GeoLocatorInitParams);
constexpr char kDefaultDatabaseName[] = "geolocator.ldb";
// The container magic of geolocation databases, passed to every read so
// that loads of other database kinds on other threads never interfere.
const u8 kGeoDbMagic[8] = {'G', 'L', 'D', 'B', 0, 0, 0, 0};

constexpr u32 kSectionPool = 1280;
constexpr u32 kSectionCountries = 1281;
constexpr u32 kSectionRegions = 1282;
constexpr u32 kSectionLocations = 1283;
constexpr u32 kSectionRanges = 1284;

struct Continent {
    const char* code;
    const char* name;
};
// Country entries store an index into this table, so its order is part of the database format:
// index 3 must remain Europe. Unlike the loaded tables it has no placeholder, and index 0 is a
// real continent.
constexpr Continent kContinents[] = {{"AF", "Africa"},  {"AN", "Antarctica"},    {"AS", "Asia"},
                                     {"EU", "Europe"},  {"NA", "North America"}, {"OC", "Oceania"},
                                     {"SA", "South America"}};
constexpr u32 kContinentCount = sizeof kContinents / sizeof kContinents[0];

// Copies at most size - 1 bytes of text and a zero into a record field.
template <size_t N> void CopyField(char (&field)[N], const char* text) {
    size_t n = std::strlen(text);
    if (n > N - 1)
        n = N - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// Codes are exactly two bytes without a terminator. They read as text only because the record's
// following zero bytes were cleared beforehand.
void CopyCode(char (&field)[2], const char* code) {
    field[0] = code[0];
    field[1] = code[1];
}

// Compares as unsigned bytes, so a byte of 0x80 or more sorts after ASCII whatever the signedness
// of char. Case matters, and exactly two bytes are read from each side at most.
int CompareCode(const char* a, const char* b) {
    if (a[0] != b[0])
        return static_cast<u8>(a[0]) < static_cast<u8>(b[0]) ? -1 : 1;
    if (a[1] != b[1])
        return static_cast<u8>(a[1]) < static_cast<u8>(b[1]) ? -1 : 1;
    return 0;
}

// Bisection over the entries from 1 on (entry 0 is the placeholder that no
// search finds); cmp(entry) compares the entry with the key.
template <typename T, typename Compare> i64 FindAfterPlaceholder(const GrowArray<T>& table, Compare cmp) {
    return table.BinarySearch(0, [&cmp](const T& entry, int) { return cmp(entry); }, nullptr, 1);
}

// Reads a section of fixed-size entries into the table; a section that
// cannot be read leaves the table empty.
template <typename T> void LoadTable(CMyStream* stream, u32 id, GrowArray<T>* table) {
    // Entries are read as raw bytes straight into T, so the memory layout of each entry type is
    // also its layout in the file.
    CMyStreamBuf section(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (ExtractVdbSectionAs(stream, kGeoDbMagic, id, &section) != kVdbOk)
        return;
    section.Seek(0, 0);
    // The division drops an incomplete entry at the end: with 12-byte entries, a section of 40
    // bytes yields 3.
    u64 count = section.GetSize() / sizeof(T);
    if (!table->Reset(count, 1))
        return;
    T entry;
    // A short read ends the loop and keeps the entries read so far.
    while (table->Count() < count && section.ReadExact(&entry, sizeof entry))
        table->Append(entry);
}

} // namespace

// m_params.database points to the same text as m_database and must not be freed as well.
GeoLocatorEngine::~GeoLocatorEngine() {
    std::free(m_databasePath);
    std::free(m_database);
}

// Returns false only when memory or the default path cannot be obtained. Without a configured
// database, or when its file cannot be opened, it succeeds with empty tables, and lookups in them
// find nothing.
bool GeoLocatorEngine::Load(const GeoLocatorInitParams* params) {
    CopySizeFirst(&m_params, kParamsSize, params);
    if (m_params.database != nullptr) {
        m_database = strdup(m_params.database);
        if (m_database == nullptr)
            return false;
    }
    // Replaces the caller's pointer with the engine's own copy, since the caller's text need not
    // outlive this call. A null stays null.
    m_params.database = m_database;
    m_libraryVersion = GetLibraryVersionNumber();
    m_osType = kLibraryOsType;

    // The pool always holds at least the empty text.
    if (!m_pool.Reset(1, 1) || !m_pool.Append('\0'))
        return false;
    if (m_database == nullptr)
        return true;
    // Both branches give a heap text, so the path can be freed the same way whichever was taken.
    char* path = m_database[0] != '\0' ? strdup(m_database) : LibraryFilePath(kDefaultDatabaseName);
    if (path == nullptr)
        return false;
    HANDLE file = OpenDatabaseFile(path);
    if (file == INVALID_HANDLE_VALUE) {
        std::free(path);
        return true;
    }
    CMyStreamHandle stream(file, 0);
    ReadVdbHeaderAs(&stream, kGeoDbMagic, &m_header);
    LoadDatabase(&stream);
    // Set only once the file has been opened; until then the pointer stays null and version
    // records show an empty path. The engine owns the text from here on.
    m_databasePath = path;
    return true;
}

// Builds the pool and the start offset of each text. For the bytes "\0Rome\0Oslo\0" the starts are
// 0, 1 and 6, so text 0 is empty, text 1 is Rome and text 2 is Oslo.
void GeoLocatorEngine::LoadPool(CMyStream* section) {
    u64 size = section->GetSize();
    // One byte more than the section: a pool that does not end with a zero
    // gets one, so that every text is terminated.
    if (size > 0xFFFFFFF0u || !m_pool.Reset(size + 1, 1))
        return;
    u8 chunk[4096];
    u64 done = 0;
    while (done < size) {
        u32 want = size - done < sizeof chunk ? static_cast<u32>(size - done) : static_cast<u32>(sizeof chunk);
        if (!section->ReadExact(chunk, want))
            break;
        for (u32 i = 0; i < want; ++i)
            m_pool.Append(static_cast<char>(chunk[i]));
        done += want;
    }
    if (m_pool.Count() == 0 || m_pool[m_pool.Count() - 1] != '\0')
        m_pool.Append('\0');
    // A text starts at 0 and after every zero byte; the final zero starts
    // none.
    u64 texts = 0;
    // The first pass only counts, so that the start table can be sized before the second pass
    // fills it. Both must use the same bound, which excludes the final zero.
    for (u64 i = 0; i + 1 < m_pool.Count(); ++i)
        if (m_pool[i] == '\0')
            ++texts;
    if (!m_textStarts.Reset(texts + 1, 1))
        return;
    m_textStarts.Append(0);
    for (u64 i = 0; i + 1 < m_pool.Count(); ++i)
        if (m_pool[i] == '\0')
            m_textStarts.Append(static_cast<u32>(i + 1));
}

// A number beyond the known texts gives the offset of the pool's final zero, which reads as an
// empty name. This needs a pool that is never empty and ends with a zero. In the Rome and Oslo
// pool, number 3 gives offset 10.
u32 GeoLocatorEngine::PoolOffset(u32 number) const {
    if (number < m_textStarts.Count())
        return m_textStarts[number];
    return static_cast<u32>(m_pool.Count() - 1);
}

void GeoLocatorEngine::LoadDatabase(CMyStream* stream) {
    CMyStreamBuf pool(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (ExtractVdbSectionAs(stream, kGeoDbMagic, kSectionPool, &pool) == kVdbOk) {
        pool.Seek(0, 0);
        LoadPool(&pool);
    }
    // An early return in LoadPool can leave the pool without bytes; PoolOffset would then compute
    // Count() - 1 from zero.
    if (m_pool.Count() == 0) {
        m_pool.Reset(1, 1);
        m_pool.Append('\0');
    }
    LoadTable(stream, kSectionCountries, &m_countries);
    // From here name is a byte offset instead of a text number. The conversion must run exactly
    // once per entry, after the pool has been loaded.
    for (u64 i = 0; i < m_countries.Count(); ++i)
        m_countries[i].name = PoolOffset(m_countries[i].name);
    LoadTable(stream, kSectionRegions, &m_regions);
    for (u64 i = 0; i < m_regions.Count(); ++i)
        m_regions[i].name = PoolOffset(m_regions[i].name);
    LoadTable(stream, kSectionLocations, &m_locations);
    for (u64 i = 0; i < m_locations.Count(); ++i)
        m_locations[i].name = PoolOffset(m_locations[i].name);
    LoadTable(stream, kSectionRanges, &m_ranges);
    // The lookup bisects: a badly ordered table must not give wrong ranges.
    m_ranges.Sort([](const GeoRangeEntry& a, const GeoRangeEntry& b) {
        return a.start < b.start ? -1 : (a.start > b.start ? 1 : 0);
    });
    // Text numbers are needed only while loading, so the start table is emptied. PoolOffset gives
    // no useful result after this.
    m_textStarts.Reset(0, 1);
}

bool GeoLocatorEngine::FillContinent(u64 index, GeoRecord* record) const {
    if (index >= kContinentCount)
        return false;
    CopyCode(record->continentCode, kContinents[index].code);
    CopyField(record->continentName, kContinents[index].name);
    return true;
}

// Index 0 is accepted and copies the placeholder entry; keeping it out of results is up to the
// searches and to GetIndex.
bool GeoLocatorEngine::FillCountry(u64 index, GeoRecord* record) const {
    if (index >= m_countries.Count())
        return false;
    CopyCode(record->countryCode, m_countries[index].code);
    CopyField(record->countryName, Text(m_countries[index].name));
    return true;
}

bool GeoLocatorEngine::FillRegion(u64 index, GeoRecord* record) const {
    if (index >= m_regions.Count())
        return false;
    CopyCode(record->regionCode, m_regions[index].code);
    CopyField(record->regionName, Text(m_regions[index].name));
    return true;
}

bool GeoLocatorEngine::FillLocation(u64 index, GeoRecord* record) const {
    if (index >= m_locations.Count())
        return false;
    const GeoLocationEntry& l = m_locations[index];
    record->locationId = l.id;
    CopyField(record->locationName, Text(l.name));
    record->locationValue1 = l.value1;
    record->locationValue2 = l.value2;
    return true;
}

// Fills the entry of the given level, then its parents up to the continent. Only the entry itself
// decides the result: a parent index outside its table leaves those fields as they were. The
// record is not cleared here.
bool GeoLocatorEngine::FillRecord(u32 level, u64 index, GeoRecord* record) const {
    switch (level) {
    case kGeoLevelLocation:
        if (!FillLocation(index, record))
            return false;
        // A region brings its own country along, so the location's country field is used only when
        // it has no region.
        if (m_locations[index].region != 0)
            FillRecord(kGeoLevelRegion, m_locations[index].region, record);
        else
            FillRecord(kGeoLevelCountry, m_locations[index].country, record);
        return true;
    case kGeoLevelRegion:
        if (!FillRegion(index, record))
            return false;
        FillRecord(kGeoLevelCountry, m_regions[index].country, record);
        return true;
    case kGeoLevelCountry:
        if (!FillCountry(index, record))
            return false;
        FillContinent(m_countries[index].continent, record);
        return true;
    case kGeoLevelContinent:
        return FillContinent(index, record);
    default:
        return false;
    }
}

u32 GeoLocatorEngine::FindIp4(u32 address, GeoRecord* record) const {
    std::memset(record, 0, sizeof *record);
    u32 value = ntohl(address);
    const i64 at = m_ranges.FloorSearch(value, [](const GeoRangeEntry& r, u32 v) {
        return r.start < v ? -1 : (r.start > v ? 1 : 0);
    });
    // Negative when the address lies before the first range or the table is empty.
    if (at < 0)
        return kGeoNotFound;
    record->rangeFirst = htonl(m_ranges[at].start);
    if (static_cast<u64>(at) + 1 < m_ranges.Count())
        record->rangeLast = htonl(m_ranges[at + 1].start - 1);
    u32 location = m_ranges[at].location;
    // Location 0 marks a range without a known place. The range bounds are already in the record
    // and stay there although the result is "not found".
    if (location == 0 || !FillLocation(location, record))
        return kGeoNotFound;
    const GeoLocationEntry& l = m_locations[location];
    // Region and country are both taken from the location itself, whereas FillRecord goes through
    // the region's country.
    FillRegion(l.region, record);
    if (FillCountry(l.country, record))
        FillContinent(m_countries[l.country].continent, record);
    return kGeoOk;
}

i64 GeoLocatorEngine::FindCountry(const char* code) const {
    return FindAfterPlaceholder(m_countries, [code](const GeoCountryEntry& c) { return CompareCode(c.code, code); });
}

// Bisects by country index first and region code second, so the table must be stored in that
// order. The same region code can then occur in several countries.
i64 GeoLocatorEngine::FindRegion(u16 country, const char* code) const {
    return FindAfterPlaceholder(m_regions, [country, code](const GeoRegionEntry& r) {
        if (r.country != country)
            return r.country < country ? -1 : 1;
        return CompareCode(r.code, code);
    });
}

i64 GeoLocatorEngine::FindLocation(u32 id) const {
    return FindAfterPlaceholder(m_locations,
                                [id](const GeoLocationEntry& l) { return l.id < id ? -1 : (l.id > id ? 1 : 0); });
}

// The most specific usable field of the query wins: location id, then region with country, then
// country, then continent. Once one is chosen, a miss does not fall back to a wider level. A
// region code without a country code is passed over.
u32 GeoLocatorEngine::FindId(const GeoRecord* query, GeoRecord* output) const {
    if (query->locationId != 0) {
        i64 at = FindLocation(query->locationId);
        return at >= 0 && FillRecord(kGeoLevelLocation, at, output) ? kGeoOk : kGeoNotFound;
    }
    if (query->regionCode[0] != '\0' && query->countryCode[0] != '\0') {
        i64 country = FindCountry(query->countryCode);
        // Region entries hold the country as 16 bits; a larger index would be cut by the cast and
        // match another country.
        if (country < 0 || country > 0xFFFF)
            return kGeoNotFound;
        i64 at = FindRegion(static_cast<u16>(country), query->regionCode);
        return at >= 0 && FillRecord(kGeoLevelRegion, at, output) ? kGeoOk : kGeoNotFound;
    }
    if (query->countryCode[0] != '\0') {
        i64 at = FindCountry(query->countryCode);
        return at >= 0 && FillRecord(kGeoLevelCountry, at, output) ? kGeoOk : kGeoNotFound;
    }
    if (query->continentCode[0] != '\0') {
        for (u32 i = 0; i < kContinentCount; ++i)
            if (CompareCode(kContinents[i].code, query->continentCode) == 0)
                return FillRecord(kGeoLevelContinent, i, output) ? kGeoOk : kGeoNotFound;
    }
    return kGeoNotFound;
}

// Copies a window of one level into records. With 4 country entries including the placeholder,
// first 0 and count 10 give entries 1 to 3 and *filled 3. For continents, first 5 and count 10
// give the last two.
u32 GeoLocatorEngine::GetIndex(u32 level, u32 first, u32 count, u32* filled, GeoRecord* records) const {
    if (records != nullptr)
        std::memset(records, 0, static_cast<u64>(count) * sizeof(GeoRecord));
    u64 begin;
    u64 end;
    if (level == kGeoLevelContinent) {
        begin = first;
        end = static_cast<u64>(first) + count;
        if (end > kContinentCount)
            end = kContinentCount;
    } else if (level <= kGeoLevelLocation) {
        u64 size = level == kGeoLevelCountry ? m_countries.Count()
                   : level == kGeoLevelRegion ? m_regions.Count()
                                              : m_locations.Count();
        // Position 0 of the caller is entry 1, behind the placeholder. The sums are 64-bit so that
        // a large first plus count cannot wrap around.
        begin = static_cast<u64>(first) + 1;
        end = static_cast<u64>(first) + 1 + count;
        if (end > size)
            end = size;
    } else {
        return kGeoNotFound;
    }
    if (begin >= end || records == nullptr) {
        if (filled != nullptr)
            *filled = 0;
        return kGeoNotFound;
    }
    u32 n = 0;
    // The end was clamped to the table size, so FillRecord succeeds for each index and n counts
    // filled records.
    for (u64 i = begin; i < end; ++i)
        FillRecord(level, i, &records[n++]);
    if (filled != nullptr)
        *filled = n;
    return kGeoOk;
}

GeoDbVersionRecord* GeoLocatorEngine::NewVersionRecord() const {
    const char* path = m_databasePath != nullptr ? m_databasePath : "";
    size_t length = std::strlen(path);
    // Head and path share one block, so a single free releases both. databasePath points into that
    // block, so a copied head is valid only as long as the original. calloc also zeroes the
    // reserved bytes.
    auto* block = static_cast<u8*>(std::calloc(1, sizeof(GeoDbVersionRecord) + length + 1));
    if (block == nullptr)
        return nullptr;
    auto* record = reinterpret_cast<GeoDbVersionRecord*>(block);
    char* text = reinterpret_cast<char*>(block + sizeof(GeoDbVersionRecord));
    std::memcpy(text, path, length + 1);
    record->size = sizeof(GeoDbVersionRecord);
    record->databasePath = text;
    record->buildDate = m_header.buildDate;
    record->buildTime = m_header.buildTime;
    record->fileLength = m_header.fileSize;
    record->databaseVersion = m_header.version;
    record->libraryVersion = m_libraryVersion;
    return record;
}

void GeoLocatorEngine::FormatVersionText(char* text, u32 size) const {
    SYSTEMTIME utc;
    SYSTEMTIME local;
    UnpackSystemTime(&utc, m_header.buildDate, m_header.buildTime);
    // A null zone means the system's current one. If the conversion fails, the UTC time is printed
    // instead.
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        local = utc;
    char date[96];
    std::snprintf(date, sizeof date, " %.2d.%.2d.%.4d %.2d:%.2d:%.2d (%u)", local.wDay, local.wMonth, local.wYear,
                  local.wHour, local.wMinute, local.wSecond, m_header.version);
    u32 v = m_libraryVersion;
    // Takes the packed version apart again: 5012003 prints as 5.12.3. Output that does not fit is
    // cut at size, terminator included.
    std::snprintf(text, size, "GeoLocator:%s version: %d.%d.%d", date, static_cast<int>(v / 1000000),
                  static_cast<int>(v / 1000 % 1000), static_cast<int>(v % 1000));
}
