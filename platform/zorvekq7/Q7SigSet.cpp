/*
 * Loads a signature database into flat malloc blocks and answers lookups against them. Load opens
 * the file, has the container checked and unpacked, and passes the sections to Parse, which
 * validates and copies the records before BuildSearch arranges the patterns for matching. The
 * lookups by size and CRC are binary searches, so they rely on the sorting Parse does once its
 * tables are complete. A set that fails on the way is released and not handed out; one that
 * succeeds is shared through its reference count.
 */
#include "platform/zorvekq7/Q7SigSet.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text/CodecChars.h"
#include "platform/zorvekq7/Q8Api.h"
#include "unpack/vdb/VdbContainer.h"
#include "unpack/vdb/VdbDatabase.h"
#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

// Ranges of section ids, both ends included. Parse visits them in ascending order and an absent id
// counts as empty, so a database may fill just some of them.
constexpr u32 kPatternFirst = 64, kPatternLast = 95;
constexpr u32 kCrcFirst = 32, kCrcLast = 47;
constexpr u32 kCleanFirst = 48, kCleanLast = 63;

// Seconds and nanoseconds are folded into one number so that identities compare by plain equality:
// 2 s and 5 ns give 2000000005.
i64 ModifiedNs(const struct stat& st) {
    return static_cast<i64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The whole content of a section into a malloc block (with one extra zero
// byte); null and length 0 for an empty section.
u8* SectionBytes(VdbDatabase* db, u32 id, u32* length, bool* failed) {
    *length = 0;
    CMyStream* s = db->GetSection(id);
    if (!s) return nullptr;
    u64 size = s->GetSize();
    // The bound keeps the length, and the length plus its extra byte, within 32 bits for the casts
    // below.
    if (size > 0x7FFFFFFF) {
        *failed = true;
        return nullptr;
    }
    u8* bytes = static_cast<u8*>(malloc(size + 1));
    if (!bytes || !s->ReadExact(bytes, static_cast<u32>(size))) {
        free(bytes);
        *failed = true;
        return nullptr;
    }
    // The extra zero ends the last string of a text section, so NameAt can treat any offset inside
    // the pool as a C string. It is not counted in the length.
    bytes[size] = 0;
    *length = static_cast<u32>(size);
    return bytes;
}

// Appends count bytes to a growing malloc block.
bool Append(u8** block, u64* used, u64* capacity, const void* data, u64 count) {
    if (*used + count > *capacity) {
        // Doubling keeps the number of moves small. Appending 5000 bytes to an empty block tries
        // 4096, then settles on 8192.
        u64 grown = (*capacity ? *capacity * 2 : 4096);
        while (grown < *used + count) grown *= 2;
        // When realloc fails the old block stays valid and the caller still holds it, so nothing
        // is lost or freed twice.
        u8* bigger = static_cast<u8*>(realloc(*block, grown));
        if (!bigger) return false;
        *block = bigger;
        *capacity = grown;
    }
    memcpy(*block + *used, data, count);
    *used += count;
    return true;
}

// Orders CRC and clean records by object size, then CRC.
template <class Record>
int CompareSizeCrc(const void* a, const void* b) {
    const Record* x = static_cast<const Record*>(a);
    const Record* y = static_cast<const Record*>(b);
    // Compared rather than subtracted: the difference of two unsigned 32-bit values need not fit
    // the int that qsort and bsearch expect.
    if (x->size != y->size) return x->size < y->size ? -1 : 1;
    if (x->crc != y->crc) return x->crc < y->crc ? -1 : 1;
    return 0;
}

} // namespace

bool CQ7SigSet::ReadIdentity(const char* path, Q7FileIdentity* identity) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *identity = {st.st_dev, st.st_ino, st.st_size, ModifiedNs(st)};
    return true;
}

u32 CQ7SigSet::Load(const char* path, CQ7SigSet** out) {
    *out = nullptr;
    CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
    if (!file.OpenSequentialRead(path)) return kQ8NoDatabase;
    CQ7SigSet* set = new CQ7SigSet();
    struct stat st;
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(file.m_handle));
    // The identity comes from the open descriptor, not from the path, so it describes the file
    // being read even if the path is replaced meanwhile.
    if (fstat(fd, &st) == 0) set->identity = {st.st_dev, st.st_ino, st.st_size, ModifiedNs(st)};
    VdbDatabase* db = new VdbDatabase();
    bool ok = CheckQ7VdbFile(&file, nullptr, nullptr, &set->header) && db->Load(&file) == kVdbOk && set->Parse(db);
    // The database can go here because Parse copied each section it uses into blocks the set owns.
    delete db;
    file.Close();
    if (!ok) {
        set->Release();
        return kQ8BadDatabase;
    }
    *out = set;
    return kQ8Ok;
}

bool CQ7SigSet::Parse(VdbDatabase* db) {
    bool failed = false;
    // The names come first: the pattern and CRC loops check their name offsets against
    // m_namesLength. With an empty pool any such record is refused.
    m_names = reinterpret_cast<char*>(SectionBytes(db, kVdbSectionNames, &m_namesLength, &failed));
    u32 aliasLength = 0;
    m_aliasText = reinterpret_cast<char*>(SectionBytes(db, kVdbSectionAliases, &aliasLength, &failed));
    if (failed) return false;
    // Every alias ends with a NUL; a section whose last alias is not ended
    // is malformed (its fragment has no slot of its own).
    if (aliasLength != 0 && m_aliasText[aliasLength - 1] != 0) return false;
    // Counting NULs gives an empty alias a slot too, which keeps later indices right. "W32" and
    // "JS", each with its NUL, take 7 bytes and give 2 aliases, at offsets 0 and 4.
    for (u32 i = 0; i < aliasLength; i++)
        if (m_aliasText[i] == 0) m_aliasCount++;
    if (m_aliasCount) {
        m_aliases = static_cast<const char**>(malloc(m_aliasCount * sizeof(char*)));
        if (!m_aliases) return false;
        u32 n = 0;
        for (u32 i = 0; i < aliasLength && n < m_aliasCount; i += static_cast<u32>(strlen(m_aliasText + i)) + 1)
            m_aliases[n++] = m_aliasText + i;
    }

    // Patterns: heads and bytes are copied into one block; the pointers are
    // set once the block has stopped moving.
    u8* headBlock = nullptr;
    u64 headUsed = 0, headCapacity = 0;
    u8* byteBlock = nullptr;
    u64 byteUsed = 0, byteCapacity = 0;
    for (u32 id = kPatternFirst; id <= kPatternLast && !failed; id++) {
        u32 length = 0;
        u8* bytes = SectionBytes(db, id, &length, &failed);
        for (u32 pos = 0; pos < length && !failed;) {
            Q7PatternHead head;
            if (length - pos < sizeof head) {
                failed = true;
                break;
            }
            // Copied out because a head follows pattern bytes of any length and so may stand
            // unaligned.
            memcpy(&head, bytes + pos, sizeof head);
            pos += sizeof head;
            // The length is compared with what is left after the head, so the bytes copied below
            // cannot run past the section.
            if (head.length == 0 || head.length > kQ7MaxPattern || head.length > length - pos ||
                head.nameOffset >= m_namesLength || (head.offset < 0 && head.offset != kQ7Anywhere)) {
                failed = true;
                break;
            }
            // Until the loop ends, the pointer field holds an offset into the byte block, since
            // realloc may move that block. If the first pattern has 16 bytes, the second stores 16
            // and later becomes m_patternBytes + 16.
            Q7Pattern p{head.id, head.nameOffset, head.offset, head.length,
                        reinterpret_cast<const u8*>(static_cast<uintptr_t>(byteUsed))};
            failed = !Append(&headBlock, &headUsed, &headCapacity, &p, sizeof p) ||
                     !Append(&byteBlock, &byteUsed, &byteCapacity, bytes + pos, head.length);
            if (head.length > longestPattern) longestPattern = head.length;
            pos += head.length;
        }
        free(bytes);
    }
    // The blocks are handed to the members even after a failure, so that the destructor frees what
    // was gathered. That is why failed is not acted on until all three tables are stored.
    m_patterns = reinterpret_cast<Q7Pattern*>(headBlock);
    m_patternBytes = byteBlock;
    patternCount = static_cast<u32>(headUsed / sizeof(Q7Pattern));
    for (u32 i = 0; i < patternCount; i++)
        m_patterns[i].bytes = m_patternBytes + reinterpret_cast<uintptr_t>(m_patterns[i].bytes);
    patterns = m_patterns;

    u8* crcBlock = nullptr;
    u64 crcUsed = 0, crcCapacity = 0;
    for (u32 id = kCrcFirst; id <= kCrcLast && !failed; id++) {
        u32 length = 0;
        u8* bytes = SectionBytes(db, id, &length, &failed);
        if (length % sizeof(Q7CrcRecord) != 0) failed = true;
        for (u32 pos = 0; !failed && pos < length; pos += sizeof(Q7CrcRecord)) {
            Q7CrcRecord r;
            memcpy(&r, bytes + pos, sizeof r);
            failed = r.nameOffset >= m_namesLength || !Append(&crcBlock, &crcUsed, &crcCapacity, &r, sizeof r);
        }
        free(bytes);
    }
    m_crcs = reinterpret_cast<Q7CrcRecord*>(crcBlock);
    m_crcCount = static_cast<u32>(crcUsed / sizeof(Q7CrcRecord));

    u8* cleanBlock = nullptr;
    u64 cleanUsed = 0, cleanCapacity = 0;
    for (u32 id = kCleanFirst; id <= kCleanLast && !failed; id++) {
        u32 length = 0;
        u8* bytes = SectionBytes(db, id, &length, &failed);
        if (length % sizeof(Q7CleanRecord) != 0) failed = true;
        // Clean records carry no name offset to check, so a section is appended whole.
        if (!failed && length) failed = !Append(&cleanBlock, &cleanUsed, &cleanCapacity, bytes, length);
        free(bytes);
    }
    m_clean = reinterpret_cast<Q7CleanRecord*>(cleanBlock);
    m_cleanCount = static_cast<u32>(cleanUsed / sizeof(Q7CleanRecord));
    if (failed) return false;
    // FindCrc, IsKnownClean and HasRecordOfSize search by this order. An empty table is a null
    // pointer and is kept away from qsort.
    if (m_crcCount) qsort(m_crcs, m_crcCount, sizeof *m_crcs, CompareSizeCrc<Q7CrcRecord>);
    if (m_cleanCount) qsort(m_clean, m_cleanCount, sizeof *m_clean, CompareSizeCrc<Q7CleanRecord>);
    return BuildSearch();
}

bool CQ7SigSet::BuildSearch() {
    u32 n = patternCount;
    // At least one element is asked for, because malloc(0) may return null and would then look
    // like a lack of memory.
    m_anywhere = static_cast<u32*>(malloc(sizeof(u32) * (n ? n : 1)));
    m_fixed = static_cast<const Q7Pattern**>(malloc(sizeof(Q7Pattern*) * (n ? n : 1)));
    const u8** bytes = static_cast<const u8**>(malloc(sizeof(u8*) * (n + 1)));
    u32* lengths = static_cast<u32*>(malloc(sizeof(u32) * (n + 1)));
    bool ok = m_anywhere && m_fixed && bytes && lengths;
    if (ok) {
        u32 count = 1;
        bytes[0] = reinterpret_cast<const u8*>(kQ7Eicar);
        lengths[0] = sizeof kQ7Eicar - 1;
        for (u32 i = 0; i < n; i++) {
            const Q7Pattern& p = m_patterns[i];
            if (p.offset == kQ7Anywhere) {
                // Slot 0 of the matcher is EICAR, hence the minus one. If patterns 0 and 2 may
                // stand anywhere and 1 is fixed, matcher index 2 leads to m_anywhere[1], which is
                // 2.
                m_anywhere[count - 1] = i;
                bytes[count] = p.bytes;
                lengths[count++] = p.length;
            } else {
                m_fixed[fixedCount++] = &p;
                if (p.length > longestFixed) longestFixed = p.length;
            }
        }
        // Stable by offset: of two patterns at one offset the first listed wins.
        std::stable_sort(m_fixed, m_fixed + fixedCount,
                         [](const Q7Pattern* a, const Q7Pattern* b) { return a->offset < b->offset; });
        ok = matcher.Build(bytes, lengths, count);
    }
    free(bytes);
    free(lengths);
    anywhere = m_anywhere;
    fixed = m_fixed;
    return ok;
}

CQ7SigSet::~CQ7SigSet() {
    free(m_patterns);
    free(m_patternBytes);
    free(m_crcs);
    free(m_clean);
    free(m_names);
    free(m_aliasText);
    free(m_aliases);
    free(m_anywhere);
    free(m_fixed);
}

// Relaxed order is enough, as the caller must already hold a reference that keeps the set alive.
void CQ7SigSet::AddRef() { __atomic_add_fetch(&m_refs, 1, __ATOMIC_RELAXED); }

void CQ7SigSet::Release() {
    // Acquire and release order makes the other threads' use of the set finish before the last
    // holder deletes it.
    if (__atomic_sub_fetch(&m_refs, 1, __ATOMIC_ACQ_REL) == 0) delete this;
}

const Q7CrcRecord* CQ7SigSet::FindCrc(u32 crc, u32 size) const {
    if (!m_crcCount) return nullptr;
    // The comparison reads size and CRC alone, so the other fields stay zero. If several records
    // share both values, any one of them may be returned.
    Q7CrcRecord key{crc, size, 0, 0};
    return static_cast<const Q7CrcRecord*>(
        bsearch(&key, m_crcs, m_crcCount, sizeof key, CompareSizeCrc<Q7CrcRecord>));
}

namespace {

// True when one of the count records, ordered by size, is of this size.
template <class Record>
bool AnyOfSize(const Record* records, u32 count, u32 size) {
    // Narrows to the first record not smaller than size. For sizes 10, 20, 20, 40, looking for 20
    // ends at index 1, while 30 ends at index 3 and fails the final test.
    u32 low = 0, high = count;
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        if (records[middle].size < size)
            low = middle + 1;
        else
            high = middle;
    }
    return low < count && records[low].size == size;
}

} // namespace

bool CQ7SigSet::HasRecordOfSize(u64 size) const {
    // Record sizes have 32 bits. Without this test an object of 4294967306 bytes would be cut to
    // 10 and match records of that size.
    if (size > 0xFFFFFFFF) return false;
    const u32 wanted = static_cast<u32>(size);
    return AnyOfSize(m_crcs, m_crcCount, wanted) || AnyOfSize(m_clean, m_cleanCount, wanted);
}

bool CQ7SigSet::IsKnownClean(u32 crc, u32 size) const {
    if (!m_cleanCount) return false;
    Q7CleanRecord key{crc, size};
    return bsearch(&key, m_clean, m_cleanCount, sizeof key, CompareSizeCrc<Q7CleanRecord>) != nullptr;
}

void CQ7SigSet::NameAt(u32 offset, char* out, u32 size) const {
    if (offset >= m_namesLength) {
        snprintf(out, size, "unnamed");
        return;
    }
    const char* stored = m_names + offset;
    // Two Base64 digits and a dot stand for an alias and its dot.
    if (m_aliasCount && stored[0] && stored[1] && stored[2] == '.') {
        int high = Base64Value(static_cast<u8>(stored[0])), low = Base64Value(static_cast<u8>(stored[1]));
        // Digits of value 1 and 2 select alias 66. A name that merely has this form, with an index
        // beyond the table, is printed as stored.
        if (high >= 0 && low >= 0 && static_cast<u32>(high * 64 + low) < m_aliasCount) {
            snprintf(out, size, "%s.%s", m_aliases[high * 64 + low], stored + 3);
            return;
        }
    }
    snprintf(out, size, "%s", stored);
}
