#pragma once
// The URL-category engine behind a UrlFilter handle: categories, one sorted
// key table per key length, web-cache patterns, category descriptions and
// the IPv4 country table, built once from the URL database and the
// administrator's list files and read-only afterwards, so that any number
// of threads may query it at once.
//
// Reads urlfilter.udb (from updates) and list files: untrusted input. Every
// record of the database is checked against its section's bounds; a damaged
// database fails the load, never the process.

#include <atomic>

#include "codecs/regex/RegexPattern.h"
#include "filterlib/frame/FiltraApi.h"
#include "filterlib/url/UrlRecords.h"
#include "unpack/vdb/VdbFormat.h"

class CCfgTree;
class CMyStream;
class CUrlReporting;

// Compiled web-cache patterns are owned by their table.
struct WebCachePatternTraits {
    static void Release(RegexPattern*& pattern) {
        RegexFree(pattern);
        delete pattern;
    }
    static void Construct(RegexPattern** pattern) { *pattern = nullptr; }
};

class UrlFilterEngine {
public:
    UrlFilterEngine();
    ~UrlFilterEngine();
    UrlFilterEngine(const UrlFilterEngine&) = delete;
    UrlFilterEngine& operator=(const UrlFilterEngine&) = delete;

    // Builds the engine from the parameters (see UrlFilterInitParams). 0, or
    // 6 when no category beyond the built-in ones exists or the database is
    // damaged. Called once, on a new engine.
    u32 Load(const UrlFilterInitParams* params);

    // Reads one list file: every line of 4 bytes or more becomes a key of
    // the category (found or appended, names compared without regard to
    // case). source names the file in source-line records.
    void AddListStream(const char* category, CMyStream* stream, const char* source, bool domains);

    // Reads the database from the stream. 0 or the container's error code.
    i32 LoadDatabase(CMyStream* stream);

    // Categorises the URL into result (sorted by category, then key). True
    // when the URL had a host of 4 to 255 characters.
    bool Categorize(const char* url, GrowArray<UrlKeyRecord>* result) const;
    // Writes the comma-separated category names of the URL into buffer (size
    // at least 1) and returns the Categorize result.
    bool FormatCategories(const char* url, char* buffer, u64 size) const;

    // The country of an address (network byte order) into country (3
    // bytes). 0, or 14 with an empty text.
    u32 IpToCountry(u32 address, char* country) const;
    // The description of a category in a language, or null.
    const char* FindDescription(const char* category, const char* language) const;
    // A new version record (free with AntiSpam_FreeBuffer), or null when the
    // heap fails.
    UrlDbVersionRecord* NewVersionRecord() const;
    // Writes the version text into text (size bytes, at least 1).
    void FormatVersionText(char* text, u32 size) const;

    // The saved copy of the init parameters (texts owned by the engine).
    const UrlFilterInitParams& Params() const { return m_params; }

    // References: the handle holds one, every running query one more. The
    // last release destroys the engine.
    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    u32 RefCount() const { return m_refs.load(std::memory_order_acquire); }

    // The reporting worker (never null after construction).
    CUrlReporting* Reporting() const { return m_reporting; }

    // Test and tool access to the tables.
    const CategoryTable& Categories() const { return m_categories; }
    const KeyTable& Keys(u32 length) const { return m_tables[length < kLongKeyTable ? length : kLongKeyTable]; }
    u32 LongestKey() const { return m_longestKey; }

private:
    friend class UrlListReader;
    class SourcePool;

    i64 FindCategory(const char* name) const;
    // The index of the category, appended when new; -1 when the heap fails.
    i64 FindOrAddCategory(const char* name);
    bool AddKey(u64 key, u32 length, u16 category, const char* source, u32 line);
    bool LoadCategoryDirectory(CMyStream* stream, const u8* magic, const u8* data, u64 size, i32* rc);
    void LoadDescriptions(CMyStream* section);
    void LoadCountries(CMyStream* section);
    void BuildTables();
    // Arms the reporting worker when the caller allows reports and the
    // loaded database is less than a day old.
    void ArmReporting();

    void LookupKey(u32 length, u64 key, GrowArray<UrlKeyRecord>* result) const;
    bool CategorizeAt(const char* url, GrowArray<UrlKeyRecord>* result, u32 depth) const;
    void ExpandWebCacheUrl(const char* text, GrowArray<UrlKeyRecord>* result, u32 depth) const;

    CategoryTable m_categories;
    KeyTable m_tables[kKeyTableCount];
    u32 m_longestKey = 0;

    u32 m_dbUrlKeys = 0;
    u32 m_dbDomainKeys = 0;
    u32 m_listUrlEntries = 0;
    u32 m_listDomainEntries = 0;

    GrowArray<RegexPattern*, WebCachePatternTraits> m_webCachePatterns;
    CCfgTree* m_descriptions = nullptr;
    GrowArray<CountryRange> m_countries;

    bool m_keepSources = false;
    GrowArray<UrlSourceLineRecord> m_sourceLines;
    SourcePool* m_sourcePool = nullptr;

    char* m_databasePath = nullptr; // heap text; null when none was loaded
    VdbHeader m_header{};
    u64 m_buildTime = 0;            // 100-ns units since 1601
    u32 m_libraryVersion = 0;
    u32 m_osType = 0;

    UrlFilterInitParams m_params{};
    char* m_lists = nullptr;
    char* m_database = nullptr;
    char* m_collector = nullptr;
    // Reports hosts that hit no category; idle unless armed by Load.
    CUrlReporting* m_reporting = nullptr;

    std::atomic<u32> m_refs{1};
};
