#pragma once
// The exported AntiSpam functions of filtra_l64 as callers see them: the
// size-first init, scan-request and version structures and the entry
// points. The handle is opaque; a scan context is finished by exactly one
// of AntiSpam_GetResult, AntiSpam_GetResultHtml or AntiSpam_Cancel.

#include <cstdarg>
#include <cstdint>

extern "C" {

// printf-style log sink: (context, level, format, arguments).
using AntiSpamLogCallback = void (*)(void* context, uint32_t level, const char* format, va_list args);

// Log levels of the engine.
constexpr uint32_t kAntiSpamLogLoad = 240;
constexpr uint32_t kAntiSpamLogScan = 3840;
constexpr uint32_t kAntiSpamLogTrace = 61440;

struct AntiSpamInitParams {
    uint32_t size;                // size of the structure as the caller knows it
    uint32_t reserved;
    const char* database;         // null or "": antispam.sdb beside the library
    AntiSpamLogCallback log;      // null: no logging
    void* logContext;
    uint32_t engineFlags;         // kAntiSpamEngine...
    uint32_t loadOptions;         // kAntiSpamLoad...
};
static_assert(sizeof(AntiSpamInitParams) == 40, "init parameters are 40 bytes");

constexpr uint32_t kAntiSpamEngineNoDatabase = 1;
constexpr uint32_t kAntiSpamEngineDnsCache = 2;
constexpr uint32_t kAntiSpamLoadNoDescriptions = 1;
constexpr uint32_t kAntiSpamLoadNoStatistics = 2;

// Stream callbacks of a scan request.
using AntiSpamReadFn = uint32_t (*)(void* context, void* buffer, uint32_t size);
using AntiSpamSeekFn = int64_t (*)(void* context, int64_t offset, uint32_t origin);

// Token callback of a scan request: kind 0 body or Subject token, 1 URL,
// 2 URL domain, 3 message digest (hash 0 for kinds 1 to 3); text is valid
// during the call only; scan is the scan context.
using AntiSpamTokenFn = void (*)(uint32_t kind, const char* text, uint32_t hash, void* scan);

#pragma pack(push, 4)
struct AntiSpamScanRequest {
    uint32_t size;
    uint32_t flags;               // kAntiSpamSkip... bits
    uint32_t dns1;                // network byte order
    uint32_t dns2;                // 0: same as dns1
    uint32_t trustedHops;
    uint32_t dnsTimeoutMs;        // below 2: defaults
    uint64_t source;              // context of the callbacks, or a file handle
    AntiSpamReadFn read;          // null: read the file handle
    AntiSpamSeekFn seek;
    void* tokenCallback;          // AntiSpamTokenFn, or null
    int32_t* status;              // null: a word inside the context
    uint32_t detailLevel;         // 2 full, 1 names, other points only
    uint64_t urlFilter;           // 0 or -1: none
    uint64_t geoLocator;          // 0 or -1: none
    uint32_t relayMode;
    const char* trustedExpression;
};
#pragma pack(pop)
static_assert(sizeof(AntiSpamScanRequest) == 96, "scan request is 96 bytes");

constexpr uint32_t kAntiSpamSkipRelayLists = 0x01;
constexpr uint32_t kAntiSpamSkipUrlLists = 0x02;
constexpr uint32_t kAntiSpamSkipHeuristics = 0x04;
constexpr uint32_t kAntiSpamSkipExpressions = 0x08;
constexpr uint32_t kAntiSpamSkipStatistics = 0x10;
constexpr uint32_t kAntiSpamSkipUrlCategories = 0x20;
constexpr uint32_t kAntiSpamSkipDigestLists = 0x40;
constexpr uint32_t kAntiSpamNestedScan = 0x80000000u;

#pragma pack(push, 4)
struct AsdbVersionRecord {
    uint32_t size;
    uint32_t zero1;
    const char* databasePath;
    uint32_t buildDate;
    uint32_t buildTime;
    uint32_t fileLength;
    uint32_t databaseVersion;
    uint32_t libraryVersion;
    uint32_t relayZones;
    uint32_t zoneAnswers;
    uint32_t whitelistNetworks;
    uint32_t ignoredDomains;
    uint32_t ruleDefinitions;
    uint32_t expressionRules;
    uint32_t bodyTokens;
    uint32_t urlTokens;
    uint32_t zero2;
    uint32_t blacklistedAddresses;
    uint32_t urlAddresses;
    uint32_t messageDigests;
    uint32_t urlZones;
    uint32_t digestZones;
};
#pragma pack(pop)
static_assert(sizeof(AsdbVersionRecord) == 92, "version record is 92 bytes");

void* AntiSpam_Init(const AntiSpamInitParams* params);
int32_t AntiSpam_Reload(void* handle);
void AntiSpam_Exit(void* handle);
void* AntiSpam_StartScan(void* handle, const AntiSpamScanRequest* request);
int32_t AntiSpam_GetResult(void* context, char* buffer, uint32_t length);
int32_t AntiSpam_GetResultHtml(void* context, char* buffer, uint32_t length);
void AntiSpam_Cancel(void* context);
int32_t AntiSpam_GetAsdbVersion(void* handle, AsdbVersionRecord* record, char* text, uint32_t length);
// Writes the database that the incremental file turns the base into to the
// output path (which must name another file than the base). 0; 2 when a file
// cannot be opened or created or the output is the base; 8 when the base is
// no antispam database; 10 when the increment is no antispam increment; 11
// when it was made for another base version or does not apply.
int32_t AntiSpam_AsdbPatch(const char* base, const char* output, const char* increment);
int32_t AntiSpam_LoadAsdbSection(const char* path, uint32_t section, void* buffer, uint32_t size,
                                 uint32_t* sizeOut);
}
