// Loading antispam.sdb into the engine's tables. Sections are found through
// the directory (section 1) and read with the antispam magic given per
// read, so loads of other database kinds on other threads never interfere.

#include <cstdlib>
#include <cstring>

#include "filterlib/antispam/AntiSpamEngine.h"
#include "streams/stream/CMyStreamBuf.h"
#include "unpack/vdb/VdbContainer.h"

namespace {

const u8 kAsdbMagic[8] = {'A', 'S', 'D', 'B', 0, 0, 0, 0};

// Section numbers as the directory stores them: Directory compares them with the first word of
// each entry.
constexpr u32 kDirectory = 1;
constexpr u32 kManualBlacklist = 2;
constexpr u32 kUrlDomains = 3;
constexpr u32 kWhitelist = 4;
constexpr u32 kIgnoredDomains = 5;
constexpr u32 kZones = 6;
constexpr u32 kRules = 7;
constexpr u32 kExpressions = 8;
constexpr u32 kBodyTokens = 9;
constexpr u32 kUrlTokens = 10;
constexpr u32 kDescriptions = 12;
constexpr u32 kMetaRules = 13;
constexpr u32 kBlacklistedAddresses = 14;
constexpr u32 kUrlAddresses = 15;
constexpr u32 kDigests = 16;
constexpr u32 kSuffixHashes = 17;

// Copied rather than cast because records that follow variable-length texts can start at any byte;
// the value is in host byte order, unlike ReadAddress.
u32 ReadU32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Four address bytes read big-endian.
u32 ReadAddress(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// Length of the zero-terminated text at data[pos] within size, or -1 when
// it is not terminated inside.
i64 TextLength(const u8* data, u64 size, u64 pos) {
    // Keeps size - pos below from wrapping, so loops may pass a position at or past the end and
    // simply get -1.
    if (pos >= size)
        return -1;
    const void* end = std::memchr(data + pos, 0, size - pos);
    return end == nullptr ? -1 : static_cast<const u8*>(end) - (data + pos);
}

// A whole section as one heap block (owned by the caller); true when read.
bool SectionBlock(CMyStreamBuf* buffer, u8** data, u64* size) {
    *size = buffer->GetSize();
    *data = static_cast<u8*>(std::malloc(*size + 1));
    // The block is one byte longer than size, so an empty section still asks for a non-zero amount
    // and the data ends in a zero.
    if (*data == nullptr)
        return false;
    buffer->Seek(0, 0);
    if (*size > 0 && !buffer->ReadExact(*data, static_cast<u32>(*size))) {
        std::free(*data);
        *data = nullptr;
        // The size stays set on failure; callers have to test the result, not the size.
        return false;
    }
    (*data)[*size] = 0;
    return true;
}

} // namespace

i32 AntiSpamEngine::ReadSection(CMyStream* stream, u32 n, CMyStream* out) const {
    i32 rc = ExtractVdbSectionAs(stream, kAsdbMagic, AntiSpamSection(n), out);
    // Rewound whatever the result, so that loaders can read the section from its first byte.
    out->Seek(0, 0);
    return rc;
}

// Finds the first entry for section n in the kept directory block and gives its record count and
// size; both are 0 when there is none.
bool AntiSpamEngine::Directory(u32 n, u32* count, u32* size) const {
    *count = 0;
    *size = 0;
    if (m_directory == nullptr || m_directorySize < 12)
        return false;
    // Held in 64 bits so that the sums of two 32-bit fields below cannot wrap.
    u64 offset = ReadU32(m_directory + 4);
    u64 bytes = ReadU32(m_directory + 8);
    if (offset > m_directorySize || bytes > m_directorySize - offset)
        return false;
    // Entries are 12 bytes: number, count, size. With offset 12 and 30 bytes, entries at 12 and 24
    // are read and the last 6 bytes are ignored.
    for (u64 pos = offset; pos + 12 <= offset + bytes; pos += 12) {
        if (ReadU32(m_directory + pos) == n) {
            *count = ReadU32(m_directory + pos + 4);
            *size = ReadU32(m_directory + pos + 8);
            return true;
        }
    }
    return false;
}

// Loads a section whose block must outlive loading because tables point into it. Null with rc
// untouched means absent or unreadable, so callers preset rc to success; null with rc set is a
// real failure.
u8* AntiSpamEngine::KeepSection(CMyStream* stream, u32 n, u64* size, i32* rc) {
    *size = 0;
    u32 count, declared;
    if (!Directory(n, &count, &declared))
        return nullptr;
    CMyStreamBuf buffer(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (ReadSection(stream, n, &buffer) != kVdbOk)
        return nullptr;
    u8* data = nullptr;
    if (!SectionBlock(&buffer, &data, size)) {
        *rc = kAntiSpamNoMemory;
        return nullptr;
    }
    // The block belongs to this function until Append succeeds; afterwards it belongs to the kept
    // list and callers must not free it.
    if (!m_keptSections.Append(reinterpret_cast<char*>(data))) {
        std::free(data);
        *rc = kAntiSpamNoMemory;
        return nullptr;
    }
    return data;
}

// Reads the directory first, since each later loader asks it whether its section exists. The first
// non-zero code ends the load, leaving the tables filled so far in place.
i32 AntiSpamEngine::LoadSections(CMyStream* stream) {
    CMyStreamBuf directory(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    i32 rc = ReadSection(stream, kDirectory, &directory);
    if (rc != kVdbOk)
        return rc;
    if (!SectionBlock(&directory, &m_directory, &m_directorySize))
        return kAntiSpamNoMemory;

    // Blacklist records carry a third word after the two addresses; whitelist records are the
    // address pair only, hence 12 and 8 bytes.
    if ((rc = LoadNetworks(stream, kManualBlacklist, 12, &m_manualBlacklist)) != 0)
        return rc;
    if ((rc = LoadNetworks(stream, kWhitelist, 8, &m_whitelist)) != 0)
        return rc;
    if ((rc = LoadRecordTable(stream, kRules, 8, &m_rules)) != 0)
        return rc;
    // With the option set the right side is not evaluated, and the descriptions table stays as
    // Load initialised it.
    if (!(m_params.loadOptions & kAntiSpamLoadNoDescriptions) &&
        (rc = LoadRecordTable(stream, kDescriptions, 4, &m_descriptions)) != 0)
        return rc;
    if ((rc = LoadDomains(stream)) != 0 || (rc = LoadIgnoredDomains(stream)) != 0)
        return rc;
    if ((rc = LoadExpressions(stream)) != 0)
        return rc;
    if ((rc = LoadZones(stream)) != 0 || (rc = LoadSuffixHashes(stream)) != 0 || (rc = LoadMetaRules(stream)) != 0 ||
        (rc = LoadAddresses(stream, kBlacklistedAddresses, &m_blacklistedAddresses)) != 0)
        return rc;
    // This option leaves out more than the two token lists: URL addresses and message digests are
    // not loaded either.
    if (m_params.loadOptions & kAntiSpamLoadNoStatistics)
        return kAntiSpamLoadOk;
    if ((rc = LoadTokens(stream, kBodyTokens, &m_bodyTokens)) != 0 ||
        (rc = LoadTokens(stream, kUrlTokens, &m_urlTokens)) != 0 ||
        (rc = LoadAddresses(stream, kUrlAddresses, &m_urlAddresses)) != 0)
        return rc;
    return LoadDigests(stream);
}

// Loads fixed-size address records into a range list. Unlike most loaders here, it passes a failed
// section read on to the caller.
i32 AntiSpamEngine::LoadNetworks(CMyStream* stream, u32 n, u32 recordSize, NetworkRangeArray* list) {
    u32 count, size;
    if (!Directory(n, &count, &size) || count == 0)
        return kAntiSpamLoadOk;
    CMyStreamBuf buffer(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    i32 rc = ReadSection(stream, n, &buffer);
    if (rc != kVdbOk)
        return rc;
    // The count is the directory's; a section shorter than it ends the list.
    u64 fit = buffer.GetSize() / recordSize;
    // A directory count of 5 with a 50-byte section of 12-byte records gives fit 4, so 4 records
    // are taken.
    u64 take = count < fit ? count : fit;
    if (!list->Reset(take))
        return kAntiSpamNoMemory;
    // Limits recordSize to 12.
    u8 record[12] = {};
    for (u64 i = 0; i < take && buffer.ReadExact(record, recordSize); ++i)
        list->Append(ReadAddress(record), ReadAddress(record + 4), recordSize >= 12 ? ReadU32(record + 8) : 0);
    // Runs once, after the last append, so that the whole list is ordered and merged together.
    list->SortAndMerge();
    return kAntiSpamLoadOk;
}

// Loads records made of a fixed part and a zero-terminated text. The whole record becomes the
// table value, and the rule number at its start is the key that Rule and Description look up.
i32 AntiSpamEngine::LoadRecordTable(CMyStream* stream, u32 n, u32 fixed, CMyHashTable* table) {
    u32 count, declared;
    if (!Directory(n, &count, &declared))
        return kAntiSpamLoadOk;
    // The 64-bit factor keeps the doubling of a large count from wrapping.
    if (!table->Init(2ull * count, 1, kNoLimit, 4))
        return kAntiSpamNoMemory;
    CMyStreamBuf buffer(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    u8* data;
    u64 size;
    // An unreadable section counts as an absent one; the engine loads without it.
    if (ReadSection(stream, n, &buffer) != kVdbOk || !SectionBlock(&buffer, &data, &size))
        return kAntiSpamLoadOk;
    i32 rc = kAntiSpamLoadOk;
    u64 pos = 0;
    for (u32 i = 0; i < count && pos + fixed <= size; ++i) {
        // A text that runs past the section ends the loop, and the records before it stay loaded.
        i64 text = TextLength(data, size, pos + fixed);
        if (text < 0)
            break;
        // With an 8-byte fixed part and a 3-letter text the record takes 8 + 3 + 1 = 12 bytes, and
        // the next one starts there.
        u64 length = fixed + static_cast<u64>(text) + 1;
        if (table->Set(data + pos, data + pos, length) == nullptr) {
            rc = kAntiSpamNoMemory;
            break;
        }
        pos += length;
    }
    std::free(data);
    return rc;
}

// Here the text is the key and the four bytes before it are the value, the rule number that
// BlacklistedDomainRule copies out.
i32 AntiSpamEngine::LoadDomains(CMyStream* stream) {
    u32 count, declared;
    if (!Directory(kUrlDomains, &count, &declared))
        return kAntiSpamLoadOk;
    CMyStreamBuf buffer(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    u8* data;
    u64 size;
    if (ReadSection(stream, kUrlDomains, &buffer) != kVdbOk || !SectionBlock(&buffer, &data, &size))
        return kAntiSpamLoadOk;
    i32 rc = kAntiSpamLoadOk;
    u64 pos = 0;
    for (u32 i = 0; i < count && pos + 4 <= size; ++i) {
        i64 text = TextLength(data, size, pos + 4);
        if (text < 0)
            break;
        if (m_domains.Set(data + pos + 4, data + pos, 4) == nullptr) {
            rc = kAntiSpamNoMemory;
            break;
        }
        // Steps over value, text and zero: a 5-letter domain moves pos by 4 + 5 + 1 = 10.
        pos += 4 + static_cast<u64>(text) + 1;
    }
    std::free(data);
    return rc;
}

// The list holds pointers into the section block, not copies, which is why the block comes from
// KeepSection and is not freed here.
i32 AntiSpamEngine::LoadIgnoredDomains(CMyStream* stream) {
    i32 rc = kAntiSpamLoadOk;
    u64 size;
    u8* data = KeepSection(stream, kIgnoredDomains, &size, &rc);
    if (data == nullptr)
        return rc;
    u32 count, declared;
    // The result needs no test: KeepSection returns a block only after finding this same entry.
    Directory(kIgnoredDomains, &count, &declared);
    if (!m_ignoredDomains.Reset(count, 16))
        return kAntiSpamNoMemory;
    u64 pos = 0;
    for (u32 i = 0; i < count; ++i) {
        i64 text = TextLength(data, size, pos);
        if (text < 0)
            break;
        m_ignoredDomains.Append(reinterpret_cast<const char*>(data + pos));
        pos += static_cast<u64>(text) + 1;
    }
    // Must stay the same order as CompareText, which IsIgnoredDomain uses for its binary search.
    m_ignoredDomains.Sort([](const char* a, const char* b) { return std::strcmp(a, b); });
    return kAntiSpamLoadOk;
}

// A zone record is its kind, its answer count, a zero-terminated name and then the answers, packed
// without padding.
i32 AntiSpamEngine::LoadZones(CMyStream* stream) {
    u32 count, declared;
    if (!Directory(kZones, &count, &declared))
        return kAntiSpamLoadOk;
    CMyStreamBuf buffer(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    u8* data;
    u64 size;
    if (ReadSection(stream, kZones, &buffer) != kVdbOk || !SectionBlock(&buffer, &data, &size))
        return kAntiSpamLoadOk;
    i32 rc = kAntiSpamLoadOk;
    u64 pos = 0;
    for (u32 i = 0; i < count && pos + 8 <= size; ++i) {
        u32 kind = ReadU32(data + pos);
        u32 answers = ReadU32(data + pos + 4);
        i64 text = TextLength(data, size, pos + 8);
        if (text < 0)
            break;
        // At most size, because the terminating zero was found inside the section; the subtraction
        // in the next test therefore cannot wrap.
        u64 answersAt = pos + 8 + static_cast<u64>(text) + 1;
        u64 answerBytes = u64(answers) * sizeof(ZoneAnswer);
        if (answerBytes > size - answersAt)
            break;
        // The extra byte matters for a zone without answers: malloc(0) may return null, which
        // would be taken for lack of memory.
        DnsZone zone{kind, answers, strdup(reinterpret_cast<const char*>(data + pos + 8)),
                     static_cast<ZoneAnswer*>(std::malloc(answerBytes + 1))};
        if (zone.name == nullptr || zone.answers == nullptr) {
            DnsZoneTraits::Release(zone);
            rc = kAntiSpamNoMemory;
            break;
        }
        // Copied bytewise, since the name's length can leave the answers at an unaligned position.
        std::memcpy(zone.answers, data + answersAt, answerBytes);
        // Name and answers pass to the array only when Append succeeds; otherwise they are
        // released here.
        if (!m_zones.Append(zone)) {
            DnsZoneTraits::Release(zone);
            rc = kAntiSpamNoMemory;
            break;
        }
        pos = answersAt + answerBytes;
    }
    std::free(data);
    return rc;
}

i32 AntiSpamEngine::LoadSuffixHashes(CMyStream* stream) {
    u32 count, declared;
    if (!Directory(kSuffixHashes, &count, &declared) || count == 0)
        return kAntiSpamLoadOk;
    CMyStreamBuf buffer(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (ReadSection(stream, kSuffixHashes, &buffer) != kVdbOk)
        return kAntiSpamLoadOk;
    // The smaller of the directory's count and the number of complete 8-byte hashes in the
    // section.
    u64 take = buffer.GetSize() / 8 < count ? buffer.GetSize() / 8 : count;
    if (!m_suffixHashes.SetCount(take))
        return kAntiSpamNoMemory;
    // A failed read drops the whole list, so no partly filled hashes are sorted and searched.
    if (take > 0 && !buffer.ReadExact(m_suffixHashes.Items(), static_cast<u32>(take * 8)))
        m_suffixHashes.SetCount(0);
    // SuffixKnown searches with this same comparison and depends on the order.
    m_suffixHashes.Sort(CompareUnsigned<u64>);
    return kAntiSpamLoadOk;
}

// Section 8 is read, compiled into the rule set and freed: the rules keep
// their own copies of the texts.
i32 AntiSpamEngine::LoadExpressions(CMyStream* stream) {
    u32 count, declared;
    if (!Directory(kExpressions, &count, &declared))
        return kAntiSpamLoadOk;
    CMyStreamBuf buffer(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (ReadSection(stream, kExpressions, &buffer) != kVdbOk)
        return kAntiSpamLoadOk;
    u8* data;
    u64 size;
    if (!SectionBlock(&buffer, &data, &size))
        return kAntiSpamNoMemory;
    bool ok = m_expressions.Load(data, size, this);
    std::free(data);
    return ok ? kAntiSpamLoadOk : kAntiSpamNoMemory;
}

// Fills m_metaRules with pointers into the kept section block, so the records live as long as that
// block does.
i32 AntiSpamEngine::LoadMetaRules(CMyStream* stream) {
    i32 rc = kAntiSpamLoadOk;
    u64 size;
    u8* data = KeepSection(stream, kMetaRules, &size, &rc);
    if (data == nullptr)
        return rc;
    u32 count, declared;
    Directory(kMetaRules, &count, &declared);
    u64 pos = 0;
    // Records are read in place: the kept block is allocated by malloc and
    // every record starts on a multiple of 4.
    for (u32 i = 0; i < count && pos + 12 <= size; ++i) {
        // Counts the bytes after the 12-byte header, so a length of 8 puts the next record 20
        // bytes on. Lengths that are no multiple of 4 end the list, as they would misalign what
        // follows.
        u32 length = ReadU32(data + pos + 8);
        if (length > size - pos - 12 || length % 4 != 0)
            break;
        if (!m_metaRules.Append(reinterpret_cast<const MetaRuleRecord*>(data + pos)))
            return kAntiSpamNoMemory;
        pos += 12 + u64(length);
    }
    return kAntiSpamLoadOk;
}

i32 AntiSpamEngine::LoadAddresses(CMyStream* stream, u32 n, GrowArray<u32>* list) {
    u32 count, declared;
    if (!Directory(n, &count, &declared))
        return kAntiSpamLoadOk;
    CMyStreamBuf buffer(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (ReadSection(stream, n, &buffer) != kVdbOk)
        return kAntiSpamLoadOk;
    // The section's size alone decides how many addresses are read; the directory's count is not
    // used, and a tail shorter than 4 bytes is ignored.
    u64 take = buffer.GetSize() / 4;
    if (!list->Reset(take, 4096))
        return kAntiSpamNoMemory;
    u8 record[4];
    // Bytes 10, 0, 0, 1 become 0x0A000001, so numeric order equals address order.
    while (list->Count() < take && buffer.ReadExact(record, 4))
        list->Append(ReadAddress(record));
    // The binary searches in IsBlacklistedAddress and IsUrlAddress need this order.
    list->Sort(CompareUnsigned<u32>);
    return kAntiSpamLoadOk;
}

i32 AntiSpamEngine::LoadTokens(CMyStream* stream, u32 n, GrowArray<TokenRecord>* list) {
    u32 count, declared;
    if (!Directory(n, &count, &declared) || count == 0)
        return kAntiSpamLoadOk;
    CMyStreamBuf buffer(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (ReadSection(stream, n, &buffer) != kVdbOk)
        return kAntiSpamLoadOk;
    u64 take = buffer.GetSize() / 8 < count ? buffer.GetSize() / 8 : count;
    // The records are read straight into the items below, so TokenRecord has to keep the 8-byte
    // layout of the section.
    if (!list->Reset(take, 10) || !list->SetCount(take))
        return kAntiSpamNoMemory;
    if (take > 0 && !buffer.ReadExact(list->Items(), static_cast<u32>(take * 8)))
        list->SetCount(0);
    // FindToken searches by hash alone, so the sort has to use the hash as well.
    list->Sort([](const TokenRecord& a, const TokenRecord& b) { return CompareUnsigned(a.hash, b.hash); });
    return kAntiSpamLoadOk;
}

i32 AntiSpamEngine::LoadDigests(CMyStream* stream) {
    u32 count, declared;
    if (!Directory(kDigests, &count, &declared))
        return kAntiSpamLoadOk;
    CMyStreamBuf buffer(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
    if (ReadSection(stream, kDigests, &buffer) != kVdbOk)
        return kAntiSpamLoadOk;
    // An empty section is an empty set.
    u8 digest[16];
    // Ends at the first incomplete digest. A null from Set is an error only while the set is below
    // its limit; once full, further digests are passed over and loading still succeeds.
    while (buffer.ReadExact(digest, sizeof digest))
        if (m_digests.Set(digest, nullptr, 0) == nullptr && m_digests.GetCount() < m_digests.GetLimit())
            return kAntiSpamNoMemory;
    return kAntiSpamLoadOk;
}
