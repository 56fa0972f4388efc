// Loading the URL database: category directory, key sections, descriptions
// with the web-cache patterns, and the IPv4 country table. The container
// magic is passed to every read, so loads of other database kinds on other
// threads never change what this load expects.

#include <cstring>

#include "codecs/regex/RegexSyntax.h"
#include "core/winport/TimeRecords.h"
#include "filterlib/url/UrlFilterEngine.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamBuf.h"
#include "unpack/vdb/VdbContainer.h"

namespace {

constexpr u32 kSectionDescriptions = 255;
constexpr u32 kSectionCategories = 256;
constexpr u32 kSectionCountries = 257;

constexpr u32 kMaxCategoryRecord = 2048;
constexpr u32 kCategoryRecordFixed = 24;
constexpr u32 kKeyEntrySize = 10;
constexpr u32 kCountryEntrySize = 8;

const u8 kUrlDbMagic[8] = {'U', 'F', 'D', 'B', 0, 0, 0, 0};
const u8 kVirusDbMagic[8] = {'Q', '7', 'V', 'D', 'B', 0, 0, 0};

u32 ReadU32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

u16 ReadU16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A zero-terminated name inside the record at offset, or null when it lies
// outside the record or is not terminated there.
const char* NameInRecord(const u8* record, u32 length, u32 offset) {
    if (offset < kCategoryRecordFixed || offset >= length)
        return nullptr;
    const void* end = std::memchr(record + offset, 0, length - offset);
    if (end == nullptr || end == record + offset)
        return nullptr;
    return reinterpret_cast<const char*>(record + offset);
}

// The whole content of a section, or false with rc set.
bool ReadSection(CMyStream* stream, const u8* magic, u32 id, CMyStreamBuf* out, i32* rc) {
    *rc = ExtractVdbSectionAs(stream, magic, id, out);
    out->Seek(0, 0);
    return *rc == kVdbOk;
}

} // namespace

i32 UrlFilterEngine::LoadDatabase(CMyStream* stream) {
    // A database that carries the virus database's magic is read with it;
    // any other is read as a URL database.
    u8 lead[8] = {};
    const u8* magic = kUrlDbMagic;
    if (stream->Seek(0, 0) == 0 && stream->ReadExact(lead, sizeof lead) && std::memcmp(lead, kVirusDbMagic, 7) == 0)
        magic = kVirusDbMagic;

    std::memset(&m_header, 0, sizeof m_header);
    ReadVdbHeaderAs(stream, magic, &m_header);
    SYSTEMTIME built;
    UnpackSystemTime(&built, m_header.buildDate, m_header.buildTime);
    FILETIME ft{};
    m_buildTime = SystemTimeToFileTime(&built, &ft) ? FileTimeToU64(ft) : 0;

    i32 rc = kVdbOk;
    CMyStreamBuf directory(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (!ReadSection(stream, magic, kSectionCategories, &directory, &rc))
        return rc;
    u64 size = directory.GetSize();
    const u8* data = nullptr;
    void* block = nullptr;
    if (size > 0 && directory.GetRange(0, &data, size, &block) != size) {
        std::free(block);
        return kVdbFormatError;
    }
    bool ok = LoadCategoryDirectory(stream, magic, data, size, &rc);
    std::free(block);
    if (!ok)
        return rc;

    CMyStreamBuf descriptions(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (ReadSection(stream, magic, kSectionDescriptions, &descriptions, &rc))
        LoadDescriptions(&descriptions);
    else if (rc != kVdbNoSection)
        return rc;

    CMyStreamBuf countries(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (ReadSection(stream, magic, kSectionCountries, &countries, &rc))
        LoadCountries(&countries);
    else if (rc != kVdbNoSection)
        return rc;
    return kVdbOk;
}

bool UrlFilterEngine::LoadCategoryDirectory(CMyStream* stream, const u8* magic, const u8* data, u64 size,
                                            i32* rc) {
    u64 pos = 0;
    while (pos < size) {
        // A record must hold its fixed fields, fit in the section and stay
        // within the record limit; anything else is a damaged directory.
        if (size - pos < kCategoryRecordFixed) {
            *rc = kVdbFormatError;
            return false;
        }
        const u8* record = data + pos;
        u32 length = ReadU32(record);
        if (length < kCategoryRecordFixed || length > kMaxCategoryRecord || length > size - pos) {
            *rc = kVdbFormatError;
            return false;
        }
        u32 domainCount = ReadU32(record + 4);
        u32 urlCount = ReadU32(record + 8);
        u16 keySection = ReadU16(record + 12);
        const char* name = NameInRecord(record, length, ReadU32(record + 16));
        u32 impliedOffset = ReadU32(record + 20);
        const char* implied = impliedOffset != 0 ? NameInRecord(record, length, impliedOffset) : nullptr;
        if (name == nullptr || (impliedOffset != 0 && implied == nullptr)) {
            *rc = kVdbFormatError;
            return false;
        }
        i64 index = FindOrAddCategory(name);
        if (index < 0) {
            *rc = kVdbFormatError;
            return false;
        }
        if (implied != nullptr) {
            i64 other = FindOrAddCategory(implied);
            if (other < 0) {
                *rc = kVdbFormatError;
                return false;
            }
            if (other != index) {
                u16 value = static_cast<u16>(other);
                m_categories[index].implied.SortedInsert(value, GrowInsert::Refuse, [](u16 a, u16 b) {
                    return a < b ? -1 : (a > b ? 1 : 0);
                });
            }
        }
        if (keySection != 0) {
            CMyStreamBuf keys(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
            if (!ReadSection(stream, magic, keySection, &keys, rc))
                return false;
            u8 entry[kKeyEntrySize];
            while (keys.ReadExact(entry, kKeyEntrySize)) {
                u64 key;
                std::memcpy(&key, entry, sizeof key);
                if (!AddKey(key, ReadU16(entry + 8), static_cast<u16>(index), "urlfilter.udb", 0)) {
                    *rc = kVdbFormatError;
                    return false;
                }
            }
        }
        UrlCategory& c = m_categories[index];
        c.domainKeys += domainCount;
        c.urlKeys += urlCount;
        m_dbDomainKeys += domainCount;
        m_dbUrlKeys += urlCount;
        pos += length;
    }
    return true;
}

void UrlFilterEngine::LoadDescriptions(CMyStream* section) {
    m_descriptions = new CCfgTree();
    m_descriptions->LoadFromStream(section);
    CCfgTree* patterns = m_descriptions->GetSubTree("webcacheurl");
    if (patterns == nullptr)
        return;
    CCfgTree::Cursor cursor = patterns->FirstValue();
    const char* text = nullptr;
    while (cursor != nullptr) {
        patterns->NextValue(&cursor, &text);
        if (text == nullptr || text[0] == '\0')
            continue;
        auto* pattern = new RegexPattern;
        // A pattern that does not compile is dropped.
        if (RegexInitCompile(pattern, text, -1, REGEX_SYNTAX_PERL, REGEX_COMPILE_BUFFER_ANCHOR) != REGEX_OK ||
            !m_webCachePatterns.Append(pattern)) {
            RegexFree(pattern);
            delete pattern;
        }
    }
}

void UrlFilterEngine::LoadCountries(CMyStream* section) {
    u64 count = section->GetSize() / kCountryEntrySize;
    if (!m_countries.Reset(count, count / 16 + 1))
        return;
    CountryRange entry;
    while (m_countries.Count() < count && section->ReadExact(&entry, kCountryEntrySize))
        m_countries.Append(entry);
    // The lookup bisects: an unsorted table must not give wrong countries.
    m_countries.Sort([](const CountryRange& a, const CountryRange& b) {
        return a.start < b.start ? -1 : (a.start > b.start ? 1 : 0);
    });
}
