// The antispam engine: building it from the init parameters, its lookups,
// its version report and its user count.

#include "filterlib/antispam/AntiSpamEngine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/text/Checksum.h"
#include "core/text/Ipv4Text.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/TimeRecords.h"
#include "filterlib/charset/CharsetRegistry.h"
#include "net/dns/CDnsCache.h"
#include "filterlib/frame/LibraryFrame.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

const u8 kAsdbMagic[8] = {'A', 'S', 'D', 'B', 0, 0, 0, 0};

// Takes references to pointers because the searched list holds pointers; the order must match the
// sort in LoadIgnoredDomains.
int CompareText(const char* const& a, const char* const& b) { return std::strcmp(a, b); }

// Calls visit with the host and each tail after a dot that still holds a
// dot, until visit returns true.
template <typename Visit> bool ForEachDottedTail(const char* host, Visit visit) {
    const char* p = host;
    // For "a.b.example.com" visit sees the host, "b.example.com" and "example.com", but not "com".
    // A host without a dot is never visited.
    while (p != nullptr && std::strchr(p, '.') != nullptr) {
        if (visit(p))
            return true;
        p = std::strchr(p, '.');
        if (p != nullptr)
            ++p;
    }
    return false;
}

} // namespace

AntiSpamEngine::AntiSpamEngine() = default;

// After Load, m_params.database points to the same string as m_path, so the path is freed only
// once, through m_path.
AntiSpamEngine::~AntiSpamEngine() {
    std::free(m_path);
    std::free(m_directory);
    delete m_dnsCache;
}

// Prepares the tables and built-in rules, then opens and checks the database and loads its
// sections. Any code other than kAntiSpamLoadOk leaves the engine partly filled, to be cleaned up
// by the destructor.
i32 AntiSpamEngine::Load(const AntiSpamInitParams* params) {
    CopySizeFirst(&m_params, sizeof m_params, params);
    // Records the size of the full structure held here in place of the size the caller gave.
    m_params.size = sizeof m_params;
    m_libraryVersion = GetLibraryVersionNumber();
    m_osType = kLibraryOsType;
    // Done before any section is read, so lookups find an initialised table even without a
    // database or when a section is absent. The digest set is limited to 1048576 entries.
    if (!m_rules.Init(16, 1, kNoLimit, 4) || !m_descriptions.Init(16, 1, kNoLimit, 4) ||
        !m_domains.Init(1024, 0, kNoLimit, -1) ||
        !m_digests.Init(256, 1, 1u << 20, 16))
        return kAntiSpamNoMemory;
    InitCharsetRegistry(false);
    if (!m_builtins.Compile())
        return kAntiSpamNoMemory;
    // An engine without a database ends here with the built-in rules only: no path, no header and
    // no DNS cache.
    if (m_params.engineFlags & kAntiSpamEngineNoDatabase)
        return kAntiSpamLoadOk;

    m_path = m_params.database != nullptr && m_params.database[0] != '\0' ? strdup(m_params.database)
                                                                          : LibraryFilePath("antispam.sdb");
    // From here on the parameters refer to the engine's own string, so the caller's path need not
    // outlive the call.
    m_params.database = m_path;
    if (m_path == nullptr)
        return kAntiSpamNoMemory;
    CMyStreamHandle file(0, 65536, 0);
    if (!file.OpenSequentialRead(m_path))
        return kAntiSpamCannotOpen;
    // A file shorter than the header is reported the same way as one with a different magic.
    if (!file.ReadExact(&m_header, sizeof m_header) || std::memcmp(m_header.magic, kAsdbMagic, 8) != 0)
        return kAntiSpamNotDatabase;
    if (m_params.engineFlags & kAntiSpamEngineDnsCache) {
        m_dnsCache = new (std::nothrow) CDnsCache(32768, 8, 180, 3600, 0);
        if (m_dnsCache == nullptr)
            return kAntiSpamNoMemory;
    }
    // The stream is local and closes on return, so the sections have to be read completely now.
    return LoadSections(&file);
}

// Splits the stored record into number, points and name, the 8-byte fixed part and text that
// LoadRecordTable keeps. The name points into the table entry and is not the caller's to free.
RuleDefinition AntiSpamEngine::Rule(u32 number) const {
    const CMyHashTable::Entry* e = m_rules.Find(&number);
    // An unknown rule yields zero points and an empty name, so callers need no null test.
    if (e == nullptr)
        return RuleDefinition{0, 0, ""};
    const u8* record = static_cast<const u8*>(e->value);
    RuleDefinition d;
    std::memcpy(&d.number, record, 4);
    std::memcpy(&d.points, record + 4, 4);
    d.name = reinterpret_cast<const char*>(record + 8);
    return d;
}

const char* AntiSpamEngine::Description(u32 number) const {
    const CMyHashTable::Entry* e = m_descriptions.Find(&number);
    // Skips the 4-byte rule number in front of the text.
    return e != nullptr ? static_cast<const char*>(e->value) + 4 : "";
}

bool AntiSpamEngine::IsBlacklistedAddress(u32 address) const {
    return m_blacklistedAddresses.BinarySearch(address, CompareUnsigned<u32>) >= 0;
}

bool AntiSpamEngine::IsUrlAddress(u32 address) const {
    return m_urlAddresses.BinarySearch(address, CompareUnsigned<u32>) >= 0;
}

// Tries the full host before its parent domains, so the most specific listed name decides the
// rule. The result is 0 when no tail is listed.
u32 AntiSpamEngine::BlacklistedDomainRule(const char* host) const {
    u32 rule = 0;
    ForEachDottedTail(host, [&](const char* tail) {
        const CMyHashTable::Entry* e = m_domains.Find(tail);
        if (e == nullptr)
            return false;
        std::memcpy(&rule, e->value, 4);
        return true;
    });
    return rule;
}

bool AntiSpamEngine::IsIgnoredDomain(const char* host) const {
    return ForEachDottedTail(host, [&](const char* tail) {
        return m_ignoredDomains.BinarySearch(tail, CompareText) >= 0;
    });
}

// Needs a list sorted by hash, as LoadTokens leaves it. The result points into the list, or is
// null when the hash is missing.
const TokenRecord* AntiSpamEngine::FindToken(const GrowArray<TokenRecord>& tokens, u32 hash) {
    i64 i = tokens.BinarySearch(hash, [](const TokenRecord& t, u32 h) { return CompareUnsigned(t.hash, h); });
    return i >= 0 ? &tokens[static_cast<u64>(i)] : nullptr;
}

bool AntiSpamEngine::HasDigest(const u8 digest[16]) const { return m_digests.Find(digest) != nullptr; }

bool AntiSpamEngine::SuffixKnown(const char* suffix) const {
    // The start value and the length without the closing zero are part of the stored hash format;
    // changing either would make every lookup miss.
    u64 hash = Crc64Update(suffix, std::strlen(suffix), ~0ull);
    return m_suffixHashes.BinarySearch(hash, CompareUnsigned<u64>) >= 0;
}

// Reduces a host to its last two labels, or to one label more than a known suffix. Null, IPv4
// texts and hosts without a dot give false and, if size allows, an empty out.
bool AntiSpamEngine::RegisteredDomain(const char* host, char* out, u32 size) const {
    if (size > 0)
        out[0] = '\0';
    u32 address;
    if (host == nullptr || ParseIpv4Address(host, &address))
        return false;
    // S[k] is the tail of the last k labels.
    const char* s[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    size_t length = std::strlen(host);
    u32 labels = 1;
    s[1] = host;
    for (size_t i = length; i-- > 0 && labels < 5;) {
        if (host[i] == '.') {
            s[labels] = host + i + 1;
            ++labels;
        }
    }
    // Labels found before the start: the whole host is the next suffix.
    if (labels < 5)
        s[labels] = host;
    if (s[2] == nullptr || s[2] == s[1])
        return false;
    const char* result = s[2];
    // The three-label suffix is tried first so that the longer match wins. If "co.uk" is known and
    // "shop.co.uk" is not, the result is "shop.co.uk"; without any suffix hashes it would be
    // "co.uk".
    if (m_suffixHashes.Count() > 0) {
        if (s[4] != nullptr && s[4] != s[3] && SuffixKnown(s[3]))
            result = s[4];
        else if (s[3] != nullptr && s[3] != s[2] && SuffixKnown(s[2]))
            result = s[3];
    }
    // A result longer than out is cut to size - 1 characters, and the function still returns true.
    std::snprintf(out, size, "%s", result);
    return true;
}

void AntiSpamEngine::FillVersion(AsdbVersionRecord* record) const {
    // The zone counters below are added up in place and rely on starting at 0.
    std::memset(record, 0, sizeof *record);
    record->size = sizeof *record;
    // Lent, not copied: the pointer is valid only while the engine exists.
    record->databasePath = m_path;
    record->buildDate = m_header.buildDate;
    record->buildTime = m_header.buildTime;
    record->fileLength = m_header.fileSize;
    record->databaseVersion = m_header.version;
    record->libraryVersion = m_libraryVersion;
    for (u64 i = 0; i < m_zones.Count(); ++i) {
        const DnsZone& z = m_zones[i];
        // Answers are summed over zones of every kind, including kinds that have no counter of
        // their own.
        record->zoneAnswers += z.answerCount;
        if (z.kind == kZoneRelay)
            ++record->relayZones;
        else if (z.kind == kZoneUrlAddress || z.kind == kZoneUrlDomain)
            ++record->urlZones;
        else if (z.kind == kZoneDigest)
            ++record->digestZones;
    }
    record->whitelistNetworks = static_cast<u32>(m_whitelist.Count());
    record->ignoredDomains = static_cast<u32>(m_ignoredDomains.Count());
    record->ruleDefinitions = static_cast<u32>(m_rules.GetCount());
    record->expressionRules = static_cast<u32>(m_expressions.RuleCount());
    record->bodyTokens = static_cast<u32>(m_bodyTokens.Count());
    record->urlTokens = static_cast<u32>(m_urlTokens.Count());
    record->blacklistedAddresses = static_cast<u32>(m_blacklistedAddresses.Count());
    record->urlAddresses = static_cast<u32>(m_urlAddresses.Count());
    record->messageDigests = static_cast<u32>(m_digests.GetCount());
}

void AntiSpamEngine::FormatVersionText(char* text, u32 size) const {
    SYSTEMTIME utc;
    SYSTEMTIME local;
    UnpackSystemTime(&utc, m_header.buildDate, m_header.buildTime);
    // When the conversion fails, the build time is shown in UTC.
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        local = utc;
    // The number packs three parts in decimal: 3002015 prints as 3.2.15.
    u32 v = m_libraryVersion;
    std::snprintf(text, size, "AntiSpam: %.2d.%.2d.%.4d %.2d:%.2d:%.2d (%u) version: %d.%d.%d", local.wDay,
                  local.wMonth, local.wYear, local.wHour, local.wMinute, local.wSecond, m_header.version,
                  static_cast<int>(v / 1000000), static_cast<int>(v / 1000 % 1000), static_cast<int>(v % 1000));
}

// Formats nothing itself; the arguments go to the callback as a va_list that is valid during the
// call only.
void AntiSpamEngine::Log(u32 level, const char* format, ...) const {
    if (m_params.log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    m_params.log(m_params.logContext, level, format, args);
    va_end(args);
}

// Must be paired with one LeaveScan, or WaitIdle will not see the engine idle.
void AntiSpamEngine::EnterScan() {
    m_inUse.fetch_add(1, std::memory_order_acq_rel);
    // Every 1024th scan purges the expired cached answers.
    u64 count = m_scanCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (m_dnsCache != nullptr && count % 1024 == 0)
        m_dnsCache->Purge(false);
}

void AntiSpamEngine::LeaveScan() {
    // fetch_sub returns the count before the decrement, so 1 means the last running scan has just
    // left.
    if (m_inUse.fetch_sub(1, std::memory_order_acq_rel) == 1)
        m_idle.Set();
}

// Waits up to ms milliseconds for running scans to end. Nothing here holds off a new EnterScan, so
// true only describes the moment of the check.
bool AntiSpamEngine::WaitIdle(u32 ms) {
    u64 deadline = GetTickCount64() + ms;
    for (;;) {
        // Reset before looking: a LeaveScan after the look sets the event
        // again, so no wake-up is lost.
        m_idle.Reset();
        if (InUse() == 0)
            return true;
        u64 now = GetTickCount64();
        // With ms 0 the count is looked at once and the call returns without waiting.
        if (now >= deadline)
            return false;
        // The wait result is not needed, as the loop checks the count and the deadline again after
        // any wake-up.
        m_idle.Wait(static_cast<u32>(deadline - now));
    }
}
