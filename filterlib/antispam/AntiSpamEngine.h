#pragma once
// The antispam engine behind an AntiSpam handle: the rules, lists, zones
// and statistics of one antispam.sdb, built once by Load and read-only
// afterwards, so that any number of scans use it at once without locks.
//
// Reads antispam.sdb (from updates): untrusted input. Every record is
// checked against its section's bounds; a damaged section is left empty or
// fails the load, never the process.
//
// Lifetime: the handle holds one reference, every scan context one more
// and is counted as a user; the last reference destroys the engine.

#include <atomic>
#include <cstdarg>

#include "core/containers/CMyHashTable.h"
#include "core/sync/FEvent.h"
#include "filterlib/antispam/AntiSpamApi.h"
#include "filterlib/antispam/AntiSpamExpressions.h"
#include "filterlib/antispam/AntiSpamTables.h"
#include "unpack/vdb/VdbFormat.h"

class CDnsCache;
class CMyStream;

// Load results beside the container's codes.
constexpr i32 kAntiSpamLoadOk = 0;
constexpr i32 kAntiSpamCannotOpen = -1;
constexpr i32 kAntiSpamNotDatabase = -2;
constexpr i32 kAntiSpamNoMemory = 6;

// Container section of antispam section n.
// Entry limit of tables that take every record of their section.
constexpr u64 kNoLimit = ~0ull;

constexpr u32 AntiSpamSection(u32 n) { return (4096 + n) & 0xFFFF; }

struct OwnedTextTraits {
    static void Release(char*& text) {
        std::free(text);
        text = nullptr;
    }
    static void Construct(char** text) { *text = nullptr; }
};

class AntiSpamEngine {
public:
    AntiSpamEngine();
    ~AntiSpamEngine();
    AntiSpamEngine(const AntiSpamEngine&) = delete;
    AntiSpamEngine& operator=(const AntiSpamEngine&) = delete;

    // Builds the engine from the parameters. 0; -1 when the database cannot
    // be opened, -2 when it is no antispam database, 6 when memory runs out,
    // or a container read error. Called once, on a new engine.
    i32 Load(const AntiSpamInitParams* params);
    // Builds the tables from an opened database. 0, 6 or a read error.
    i32 LoadSections(CMyStream* stream);

    // ---- Lookups (addresses as numbers: a.b.c.d = a << 24 | ...) ----
    RuleDefinition Rule(u32 number) const;
    const char* Description(u32 number) const;  // "" when none
    const NetworkRange* ManualBlacklist(u32 address) const { return m_manualBlacklist.Find(address); }
    const NetworkRange* Whitelist(u32 address) const { return m_whitelist.Find(address); }
    bool IsBlacklistedAddress(u32 address) const;
    bool IsUrlAddress(u32 address) const;
    // Rule number of a blacklisted URL domain (the host or a dotted tail), 0 when none.
    u32 BlacklistedDomainRule(const char* host) const;
    bool IsIgnoredDomain(const char* host) const;
    const TokenRecord* BodyToken(u32 hash) const { return FindToken(m_bodyTokens, hash); }
    const TokenRecord* UrlToken(u32 hash) const { return FindToken(m_urlTokens, hash); }
    bool HasDigest(const u8 digest[16]) const;
    // Writes the registered domain of host into out (size bytes); false,
    // with out empty, when the host has none.
    bool RegisteredDomain(const char* host, char* out, u32 size) const;

    const GrowArray<DnsZone, DnsZoneTraits>& Zones() const { return m_zones; }
    // The DNS answer cache of engine flag bit 1, shared by all scans; null
    // without it.
    CDnsCache* DnsCache() const { return m_dnsCache; }
    const ExpressionRuleSet& Expressions() const { return m_expressions; }
    const BuiltinExpressions& Builtins() const { return m_builtins; }
    const GrowArray<const MetaRuleRecord*>& MetaRules() const { return m_metaRules; }

    // Fills the version record (all 92 bytes) and the version text.
    void FillVersion(AsdbVersionRecord* record) const;
    void FormatVersionText(char* text, u32 size) const;

    // Logs at level through the callback of the init parameters, if any.
    bool Logging() const { return m_params.log != nullptr; }
    void Log(u32 level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    const AntiSpamInitParams& Params() const { return m_params; }

    // References (handle and scan contexts); the last release destroys.
    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    // Users: scan contexts alive. Enter also counts the scan.
    void EnterScan();
    void LeaveScan();
    i64 InUse() const { return m_inUse.load(std::memory_order_acquire); }
    u64 ScanCount() const { return m_scanCount.load(std::memory_order_relaxed); }
    // Waits up to ms milliseconds for the users to reach 0; true when they did.
    bool WaitIdle(u32 ms);

private:
    static const TokenRecord* FindToken(const GrowArray<TokenRecord>& tokens, u32 hash);
    i32 ReadSection(CMyStream* stream, u32 n, CMyStream* out) const;
    bool Directory(u32 n, u32* count, u32* size) const;
    i32 LoadNetworks(CMyStream* stream, u32 n, u32 recordSize, NetworkRangeArray* list);
    i32 LoadRecordTable(CMyStream* stream, u32 n, u32 fixed, CMyHashTable* table);
    i32 LoadDomains(CMyStream* stream);
    i32 LoadIgnoredDomains(CMyStream* stream);
    i32 LoadZones(CMyStream* stream);
    i32 LoadSuffixHashes(CMyStream* stream);
    i32 LoadMetaRules(CMyStream* stream);
    i32 LoadExpressions(CMyStream* stream);
    i32 LoadAddresses(CMyStream* stream, u32 n, GrowArray<u32>* list);
    i32 LoadTokens(CMyStream* stream, u32 n, GrowArray<TokenRecord>* list);
    i32 LoadDigests(CMyStream* stream);
    // Reads a whole section into a heap block the engine keeps; null when
    // absent or damaged (or memory runs out: *rc 6).
    u8* KeepSection(CMyStream* stream, u32 n, u64* size, i32* rc);
    bool SuffixKnown(const char* suffix) const;

    AntiSpamInitParams m_params{};
    char* m_path = nullptr;
    VdbHeader m_header{};
    u32 m_libraryVersion = 0;
    u32 m_osType = 0;

    u8* m_directory = nullptr;
    u64 m_directorySize = 0;

    NetworkRangeArray m_manualBlacklist;
    NetworkRangeArray m_whitelist;
    CMyHashTable m_rules;
    CMyHashTable m_descriptions;
    CMyHashTable m_domains;
    GrowArray<const char*> m_ignoredDomains;
    CDnsCache* m_dnsCache = nullptr;
    ExpressionRuleSet m_expressions;
    BuiltinExpressions m_builtins;
    GrowArray<DnsZone, DnsZoneTraits> m_zones;
    GrowArray<u64> m_suffixHashes;
    GrowArray<const MetaRuleRecord*> m_metaRules;
    GrowArray<u32> m_blacklistedAddresses;
    GrowArray<TokenRecord> m_bodyTokens;
    GrowArray<TokenRecord> m_urlTokens;
    GrowArray<u32> m_urlAddresses;
    CMyHashTable m_digests;
    GrowArray<char*, OwnedTextTraits> m_keptSections;

    std::atomic<i64> m_inUse{0};
    std::atomic<u64> m_scanCount{0};
    std::atomic<u32> m_refs{1};
    FEvent m_idle{1};
};
