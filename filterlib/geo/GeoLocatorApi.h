#pragma once
// The exported GeoLocator family of the filter library: IPv4 addresses to
// range, location, region, country and continent, entries by id or code, and
// lists of one level, answered from the database geolocator.ldb. Handles are
// heap cells of the library; u32 status codes (0 found, 14 nothing found).

#include <cstdint>

extern "C" {

// Init structure: the library copies the first min(size, 24) bytes and
// duplicates the path.
#pragma pack(push, 4)
struct GeoLocatorInitParams {
    uint32_t size;         // size of the structure as the caller knows it
    uint8_t reserved[12];
    const char* database;  // null: none; "": geolocator.ldb beside the library
};
#pragma pack(pop)
static_assert(sizeof(GeoLocatorInitParams) == 24, "init structure is 24 bytes");

// One answer: texts zero-terminated, empty when not filled; addresses in
// network byte order.
struct GeoRecord {
    uint32_t rangeFirst;
    uint32_t rangeLast;        // next range's start - 1; 0 for the last range
    uint32_t locationValue1;
    uint32_t locationValue2;
    uint32_t locationId;
    char locationName[60];
    char regionCode[2];
    uint8_t zero1[2];
    char regionName[60];
    char countryCode[2];
    uint8_t zero2[2];
    char countryName[60];
    char continentCode[2];
    uint8_t zero3[2];
    char continentName[16];
};
static_assert(sizeof(GeoRecord) == 228, "answer record is 228 bytes");

// The version record of GeoLocator_GetGldbVersion: one heap block with the
// path text behind the head; freed with AntiSpam_FreeBuffer.
#pragma pack(push, 4)
struct GeoDbVersionRecord {
    uint32_t size;             // 56, the size of the head
    uint8_t reserved[24];
    const char* databasePath;  // the text at offset 56; empty when none is loaded
    uint32_t buildDate;        // year << 16 | month << 8 | day (UTC)
    uint32_t buildTime;        // hour << 16 | minute << 8 | second (UTC)
    uint32_t fileLength;
    uint32_t databaseVersion;
    uint32_t libraryVersion;   // a * 1000000 + b * 1000 + c
};
#pragma pack(pop)
static_assert(sizeof(GeoDbVersionRecord) == 56, "version record head is 56 bytes");

// Levels of GeoLocator_GetIndex and of the record's fields.
constexpr uint32_t kGeoLevelContinent = 0;
constexpr uint32_t kGeoLevelCountry = 1;
constexpr uint32_t kGeoLevelRegion = 2;
constexpr uint32_t kGeoLevelLocation = 3;

constexpr uint32_t kGeoOk = 0;
constexpr uint32_t kGeoNotFound = 14;

uint32_t GeoLocator_Init(const GeoLocatorInitParams* params, void** handle);
uint32_t GeoLocator_Reload(void* handle, const GeoLocatorInitParams* params);
void GeoLocator_Exit(void* handle);
uint32_t GeoLocator_FindIp4(void* handle, uint32_t address, GeoRecord* record);
uint32_t GeoLocator_FindId(void* handle, const GeoRecord* query, GeoRecord* output);
uint32_t GeoLocator_GetIndex(void* handle, uint32_t level, uint32_t first, uint32_t count, uint32_t* filled,
                             GeoRecord* records);
uint32_t GeoLocator_GetGldbVersion(void* handle, GeoDbVersionRecord** record, char* text, uint32_t size);
}
