// What a URL engine tells about itself and answers besides categories: the
// version record and text, category descriptions and IPv4 countries.

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "core/winport/TimeRecords.h"
#include "filterlib/url/UrlFilterEngine.h"
#include "streams/config/CCfgTree.h"

// The address is converted to host order first, because the ranges are compared as plain numbers.
// Only the start of a range is tested, so a range reaches up to the start of the next one: with
// starts 10 and 20, the value 15 belongs to the range that starts at 10.
u32 UrlFilterEngine::IpToCountry(u32 address, char* country) const {
    u32 value = ntohl(address);
    const i64 at = m_countries.FloorSearch(value, [](const CountryRange& r, u32 v) {
        return r.start < v ? -1 : (r.start > v ? 1 : 0);
    });
    if (at < 0) {
        country[0] = '\0';
        return kUrlFilterNoCountry;
    }
    country[0] = m_countries[at].code[0];
    country[1] = m_countries[at].code[1];
    country[2] = '\0';
    return kUrlFilterOk;
}

const char* UrlFilterEngine::FindDescription(const char* category, const char* language) const {
    if (m_descriptions == nullptr || category == nullptr || language == nullptr)
        return nullptr;
    // The language comes before the category in the path, the reverse of the parameter order:
    // category "news" in language "en" is looked up as "desc/en/news".
    return m_descriptions->GetPathStringF(nullptr, "desc/%s/%s", language, category);
}

// Record, category table and all texts share one block, so a single free releases everything and
// the pointers in the record stay valid exactly as long as the block.
UrlDbVersionRecord* UrlFilterEngine::NewVersionRecord() const {
    u64 count = m_categories.Count();
    u64 size = sizeof(UrlDbVersionRecord);
    // Per category: the name, its zero, and 16 bytes that have to cover one table entry. The name
    // "news" adds 21. If UrlDbVersionCategory grows, this number must grow with it, or the texts
    // run past the block.
    for (u64 i = 0; i < count; ++i)
        size += std::strlen(m_categories[i].name) + 17;
    size_t pathLength = m_databasePath != nullptr ? std::strlen(m_databasePath) : 0;
    if (pathLength > 0)
        size += pathLength + 1;
    // The size is stored in a 32-bit field of the record.
    if (size > 0xFFFFFFFFu)
        return nullptr;
    // Zeroed memory leaves databasePath null when no path is copied below.
    auto* block = static_cast<u8*>(std::calloc(1, size));
    if (block == nullptr)
        return nullptr;
    auto* record = reinterpret_cast<UrlDbVersionRecord*>(block);
    auto* table = reinterpret_cast<UrlDbVersionCategory*>(block + sizeof(UrlDbVersionRecord));
    char* text = reinterpret_cast<char*>(table + count);
    record->size = static_cast<u32>(size);
    record->listUrlEntries = m_listUrlEntries;
    record->listDomainEntries = m_listDomainEntries;
    record->categoryCount = static_cast<u32>(count);
    record->categories = table;
    for (u64 i = 0; i < count; ++i) {
        const UrlCategory& c = m_categories[i];
        size_t n = std::strlen(c.name) + 1;
        std::memcpy(text, c.name, n);
        table[i].name = text;
        table[i].urlKeys = c.urlKeys;
        table[i].domainKeys = c.domainKeys;
        text += n;
    }
    if (pathLength > 0) {
        std::memcpy(text, m_databasePath, pathLength + 1);
        record->databasePath = text;
    }
    record->buildDate = m_header.buildDate;
    record->buildTime = m_header.buildTime;
    record->fileLength = m_header.fileSize;
    record->databaseVersion = m_header.version;
    record->libraryVersion = m_libraryVersion;
    record->databaseUrlKeys = m_dbUrlKeys;
    record->databaseDomainKeys = m_dbDomainKeys;
    return record;
}

void UrlFilterEngine::FormatVersionText(char* text, u32 size) const {
    char date[256] = "";
    // The build date is shown only when the database contributed keys; an engine built from lists
    // alone leaves it out.
    if (m_dbUrlKeys != 0 || m_dbDomainKeys != 0) {
        SYSTEMTIME utc;
        SYSTEMTIME local;
        UnpackSystemTime(&utc, m_header.buildDate, m_header.buildTime);
        if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
            local = utc;
        std::snprintf(date, sizeof date, " %.2d.%.2d.%.4d %.2d:%.2d:%.2d (%u)", local.wDay, local.wMonth,
                      local.wYear, local.wHour, local.wMinute, local.wSecond, m_header.version);
    }
    char lists[32] = "";
    // The "+ " joins the two parts only when a date precedes it.
    if (m_listUrlEntries != 0 || m_listDomainEntries != 0)
        std::snprintf(lists, sizeof lists, " %suserbased filter", date[0] != '\0' ? "+ " : "");
    // The version number packs three decimal parts: 7002013 prints as 7.2.13.
    u32 v = m_libraryVersion;
    std::snprintf(text, size, "UrlFilter:%s%s version: %d.%d.%d", date, lists, static_cast<int>(v / 1000000),
                  static_cast<int>(v / 1000 % 1000), static_cast<int>(v % 1000));
}
