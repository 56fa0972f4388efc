#pragma once
// The exported interface of the filter library filtra_l64 as its callers
// see it: plain C functions, size-first init structures, opaque handles and
// u32 status codes. Only the names listed in filtra_l64.map leave the
// library.

#include <cstdint>

extern "C" {

// Init structure of a URL-category engine. The library copies the first
// min(size, 32) bytes and duplicates both texts.
struct UrlFilterInitParams {
    uint32_t size;         // size of the structure as the caller knows it
    uint32_t reserved1;
    const char* lists;     // comma-separated list paths; null or "" for none
    uint32_t flags;        // kUrlFilterFlag...
    uint32_t reserved2;
    const char* database;  // null: none; "": urlfilter.udb beside the library
    // Given by callers that know it (size 40 or more): the URL-collector
    // service, "host[:port]" over HTTPS; null or "" for 127.0.0.1:443.
    const char* collector;
};

// Bits of UrlFilterInitParams::flags.
constexpr uint32_t kUrlFilterFlagSourceLines = 1; // remember list file and line of every key
constexpr uint32_t kUrlFilterFlagReporting = 2;   // allow reporting of unknown URLs

// The version record is one block with its category table at byte 60: the
// record and its entries are laid out on 4-byte alignment.
#pragma pack(push, 4)
// One category of a version record.
struct UrlDbVersionCategory {
    const char* name;
    uint32_t urlKeys;
    uint32_t domainKeys;
};

// The version record of UrlFilter_GetUrldbVersion: one heap block holding
// the category table, the names and the path; freed with AntiSpam_FreeBuffer.
struct UrlDbVersionRecord {
    uint32_t size;              // bytes of the whole block
    uint32_t listUrlEntries;
    uint32_t listDomainEntries;
    uint32_t categoryCount;
    UrlDbVersionCategory* categories;
    const char* databasePath;   // null when no database was loaded
    uint32_t buildDate;         // year << 16 | month << 8 | day (UTC)
    uint32_t buildTime;         // hour << 16 | minute << 8 | second (UTC)
    uint32_t fileLength;
    uint32_t databaseVersion;
    uint32_t libraryVersion;    // a * 1000000 + b * 1000 + c
    uint32_t databaseUrlKeys;
    uint32_t databaseDomainKeys;
};
#pragma pack(pop)
static_assert(sizeof(UrlDbVersionCategory) == 16, "category entry is 16 bytes");
static_assert(sizeof(UrlDbVersionRecord) == 60, "record head is 60 bytes");

// Status codes of the UrlFilter functions.
constexpr uint32_t kUrlFilterOk = 0;
constexpr uint32_t kUrlFilterNotFound = 1;   // GetCatDesc: no such description
constexpr uint32_t kUrlFilterNoHost = 2;     // Scan: no host of 4 to 255 characters
constexpr uint32_t kUrlFilterLoadFailed = 6; // Init, Reload
constexpr uint32_t kUrlFilterNoCountry = 14; // IpToCountry

// Operation codes of AntiSpam_ExFunc.
constexpr uint32_t kAntiSpamExDnsCacheStats = 1;
constexpr uint32_t kAntiSpamExCategoryDescription = 2;

uint32_t UrlFilter_Init(const UrlFilterInitParams* params, void** handle);
uint32_t UrlFilter_Reload(void* handle, const UrlFilterInitParams* params);
void UrlFilter_Exit(void* handle);
uint32_t UrlFilter_Scan(void* handle, const char* url, char* buffer, uint64_t size);
uint32_t UrlFilter_CrcList(const char* url, uint32_t maxKeyLength, char* buffer, uint32_t size);
uint32_t UrlFilter_GetUrldbVersion(void* handle, UrlDbVersionRecord** record, char* text, uint32_t size);
uint32_t UrlFilter_GetCatDesc(void* handle, const char* category, const char* language, char* buffer,
                              uint32_t size);
uint32_t UrlFilter_IpToCountry(void* handle, uint32_t address, char* country);

void AntiSpam_FreeBuffer(void* buffer);
int32_t AntiSpam_ExFunc(uint32_t operation, ...);
}
