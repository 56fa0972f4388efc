#include "core/containers/CMyHashTable.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>  // strncasecmp

namespace {

constexpr u64 kMul1 = 0x9E3779B97F4A7C15ull;
constexpr u64 kMul2 = 0xC2B2AE3D27D4EB4Full;
constexpr u64 kSeed = 0x27D4EB2F165667C5ull;

// Entries pass this average chain length before the bucket array doubles.
constexpr u64 kMaxLoad = 2;

inline u64 RotL(u64 v, int r) { return (v << r) | (v >> (64 - r)); }

inline u64 Load8(const u8* p) {
    u64 w;
    memcpy(&w, p, 8);
    return w;
}

inline u64 Load4(const u8* p) {
    u32 w;
    memcpy(&w, p, 4);
    return w;
}

// The last 1..7 bytes as one word, every byte kept whole in its own byte
// lane (some twice), so that for a given n equal words mean equal bytes and
// byte-wise folding commutes with the load. Whole loads avoid the stall of
// assembling a word from single byte stores.
inline u64 LoadTail(const u8* p, u64 n) {
    if (n >= 4) return Load4(p) | (Load4(p + n - 4) << 32);
    return u64(p[0]) | (u64(p[n / 2]) << 8) | (u64(p[n - 1]) << 16);
}

// Lowers the bytes 'A'..'Z' of eight packed bytes and leaves every other
// byte (including 0x80..0xFF) alone: the "C" locale's tolower, eight at once.
inline u64 FoldAsciiUpper(u64 w) {
    constexpr u64 kLow7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr u64 kHigh = 0x8080808080808080ull;
    u64 low = w & kLow7;
    u64 geA = low + 0x3F3F3F3F3F3F3F3Full;   // high bit set where byte >= 'A'
    u64 gtZ = low + 0x2525252525252525ull;   // high bit set where byte > 'Z'
    u64 upper = geA & ~gtZ & ~w & kHigh;     // ASCII bytes in 'A'..'Z'
    return w | (upper >> 2);                 // 0x80 >> 2 == 0x20
}

// strcasecmp of the "C" locale over length bytes, eight bytes at a time.
bool EqualNoCase(const void* a, const void* b, u64 length) {
    const u8* p = static_cast<const u8*>(a);
    const u8* q = static_cast<const u8*>(b);
    for (; length >= 8; length -= 8, p += 8, q += 8)
        if (FoldAsciiUpper(Load8(p)) != FoldAsciiUpper(Load8(q))) return false;
    return length == 0 || FoldAsciiUpper(LoadTail(p, length)) == FoldAsciiUpper(LoadTail(q, length));
}

inline u64 Round(u64 h, u64 w) { return RotL(h ^ (w * kMul2), 31) * kMul1; }

// Final avalanche so the low bits that pick the bucket depend on every key bit.
inline u64 Finish(u64 h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

template <bool Fold>
u64 HashBytes(const void* key, u64 length) {
    const u8* p = static_cast<const u8*>(key);
    u64 h = kSeed ^ (length * kMul1);
    u64 n = length;
    for (; n >= 8; n -= 8, p += 8) {
        u64 w = Load8(p);
        h = Round(h, Fold ? FoldAsciiUpper(w) : w);
    }
    if (n > 0) {
        u64 w = LoadTail(p, n);
        h = Round(h, Fold ? FoldAsciiUpper(w) : w);
    }
    return Finish(h);
}

u64 BucketsFor(u64 requested) {
    u64 count = CMyHashTable::kMinBuckets;
    while (count < CMyHashTable::kMaxBuckets && count * 2 <= requested) count *= 2;
    return count;
}

}  // namespace

u64 CMyHashTable::HashText(const void* key, u64 length) { return HashBytes<false>(key, length); }

u64 CMyHashTable::HashTextNoCase(const void* key, u64 length) { return HashBytes<true>(key, length); }

u64 CMyHashTable::HashBinaryKey(const void* key, u64 length) { return HashBytes<false>(key, length); }

CMyHashTable::~CMyHashTable() { FreeAll(); }

void CMyHashTable::FreeAll() {
    RemoveAll();
    free(m_buckets);
    m_buckets = nullptr;
    m_bucketCount = 0;
    m_mask = 0;
}

bool CMyHashTable::Init(u64 requestedBuckets, u8 caseSensitive, u64 entryLimit, i32 keyLength) {
    FreeAll();
    m_flags = 0;
    m_limit = entryLimit;
    m_caseSensitive = caseSensitive;
    m_keyLength = keyLength;
    if (keyLength == -1) {
        m_hash = caseSensitive ? HashText : HashTextNoCase;
    } else if (keyLength > 0) {
        m_hash = HashBinaryKey;
    } else {
        m_hash = nullptr;
        return false;
    }
    u64 count = BucketsFor(requestedBuckets);
    m_buckets = static_cast<Entry**>(calloc(count, sizeof(Entry*)));
    if (!m_buckets) return false;
    m_bucketCount = count;
    m_mask = count - 1;
    return true;
}

u64 CMyHashTable::KeyLength(const void* key) const {
    return m_keyLength < 0 ? strlen(static_cast<const char*>(key)) : static_cast<u64>(m_keyLength);
}

bool CMyHashTable::KeysEqual(const Entry* e, const void* key, u64 length) const {
    if (m_keyLength >= 0) return memcmp(e->Key(), key, length) == 0;
    // A text of this length has exactly this key area size; checking it
    // first skips most unequal keys without touching their bytes.
    if (static_cast<u64>(e->keySize) != ((length + 1 + 3) & ~u64(3))) return false;
    // The stored text holds no zero before its end, so equal first length
    // bytes plus a zero after them mean equal texts.
    if (e->Key()[length] != 0) return false;
    return m_caseSensitive ? memcmp(e->Key(), key, length) == 0 : EqualNoCase(e->Key(), key, length);
}

CMyHashTable::Entry** CMyHashTable::FindLink(const void* key, u64 length, u64 hash) const {
    Entry** link = &m_buckets[hash & m_mask];
    while (*link && !KeysEqual(*link, key, length)) link = &(*link)->next;
    return link;
}

u64 CMyHashTable::BucketOf(const void* key) const {
    if (!m_buckets) return 0;
    return m_hash(key, KeyLength(key)) & m_mask;
}

CMyHashTable::Entry* CMyHashTable::Find(const void* key) const {
    if (!m_buckets) return nullptr;
    u64 length = KeyLength(key);
    return *FindLink(key, length, m_hash(key, length));
}

CMyHashTable::Entry* CMyHashTable::NewEntry(const void* key, u64 length, const void* value, u64 size) {
    constexpr u64 kMaxField = 0x7FFFFFF0;  // sizes are kept in i32 fields
    u64 keySize = m_keyLength < 0 ? (length + 1 + 3) & ~u64(3) : length;
    if (length > kMaxField || keySize > kMaxField || size > kMaxField) return nullptr;
    Entry* e = static_cast<Entry*>(malloc(sizeof(Entry) + keySize + size));
    if (!e) return nullptr;
    e->next = nullptr;
    e->keySize = static_cast<i32>(keySize);
    e->valueSize = static_cast<i32>(size);
    memcpy(e->Key(), key, length);
    if (m_keyLength < 0) memset(e->Key() + length, 0, keySize - length);
    if (size > 0) {
        e->value = e->Key() + keySize;
        if (value) memcpy(e->value, value, size);
    } else {
        e->value = const_cast<void*>(value);
    }
    return e;
}

CMyHashTable::Entry* CMyHashTable::Set(const void* key, const void* value, u64 size) {
    if (!m_buckets) return nullptr;
    u64 length = KeyLength(key);
    u64 hash = m_hash(key, length);
    Entry** link = &m_buckets[hash & m_mask];
    Entry* old = nullptr;
    if (!(m_flags & kInsertUnchecked)) {
        link = FindLink(key, length, hash);
        old = *link;
    }
    if (old) {
        if (m_flags & kKeepExisting) return nullptr;
        if (static_cast<u64>(old->valueSize) >= size) {
            old->valueSize = static_cast<i32>(size);
            if (size == 0) {
                old->value = const_cast<void*>(value);
            } else if (value) {
                memmove(old->value, value, size);  // value may lie in this entry
            }
            return old;
        }
    } else if (m_count >= m_limit) {
        return nullptr;
    }
    // Build the new entry before dropping the old one: key or value may
    // point into the old entry, and a failed allocation must lose nothing.
    Entry* e = NewEntry(key, length, value, size);
    if (!e) return nullptr;
    Entry** head = &m_buckets[hash & m_mask];
    if (old) {
        *link = old->next;
        free(old);
        m_count--;
    }
    e->next = *head;
    *head = e;
    m_count++;
    if (m_count > m_bucketCount * kMaxLoad && m_bucketCount < kMaxBuckets) Grow();
    return e;
}

// Doubles the bucket array so chains stay short however far the table grows
// past its initial size. Every chain splits into bucket i and i + old count
// with its order kept, so each chain stays newest first. Without memory the
// table keeps its buckets: slower, still correct.
void CMyHashTable::Grow() {
    u64 count = m_bucketCount * 2;
    Entry** buckets = static_cast<Entry**>(calloc(count, sizeof(Entry*)));
    if (!buckets) return;
    u64 mask = count - 1;
    for (u64 i = 0; i < m_bucketCount; i++) {
        Entry** tails[2] = {&buckets[i], &buckets[i + m_bucketCount]};
        for (Entry* e = m_buckets[i]; e;) {
            Entry* next = e->next;
            u64 length = m_keyLength < 0 ? strlen(e->Key()) : static_cast<u64>(m_keyLength);
            int half = (m_hash(e->Key(), length) & mask) == i ? 0 : 1;
            e->next = nullptr;
            *tails[half] = e;
            tails[half] = &e->next;
            e = next;
        }
    }
    free(m_buckets);
    m_buckets = buckets;
    m_bucketCount = count;
    m_mask = mask;
}

int CMyHashTable::SetText(const void* key, const char* text) {
    u64 size = strlen(text) + 1;
    Entry* e = Find(key);
    int rc = -1;
    if (e && e->valueSize > 0) {
        const char* held = static_cast<const char*>(e->value);
        if (static_cast<u64>(e->valueSize) == size && strncasecmp(held, text, size) == 0) return 0;
        if (m_flags & kKeepExisting) return 1;
        rc = 1;
    }
    return Set(key, text, size) ? rc : -2;
}

bool CMyHashTable::Remove(const void* key, void** value) {
    if (!m_buckets) return false;
    u64 length = KeyLength(key);
    Entry** link = FindLink(key, length, m_hash(key, length));
    Entry* e = *link;
    if (!e) return false;
    *link = e->next;
    if (value) *value = e->value;
    free(e);
    m_count--;
    return true;
}

CMyHashTable::Entry* CMyHashTable::GetFirst() const {
    for (u64 i = 0; i < m_bucketCount; i++)
        if (m_buckets[i]) return m_buckets[i];
    return nullptr;
}

bool CMyHashTable::GetNext(Entry*& cursor) const {
    if (!cursor) return false;
    if (cursor->next) {
        cursor = cursor->next;
        return true;
    }
    // No bucket number is kept in the cursor: the key's hash gives it.
    u64 length = m_keyLength < 0 ? strlen(cursor->Key()) : static_cast<u64>(m_keyLength);
    for (u64 i = (m_hash(cursor->Key(), length) & m_mask) + 1; i < m_bucketCount; i++) {
        if (m_buckets[i]) {
            cursor = m_buckets[i];
            return true;
        }
    }
    cursor = nullptr;
    return false;
}

CMyHashTable::Entry* CMyHashTable::GetAt(u64 n) const {
    for (u64 i = 0; i < m_bucketCount; i++) {
        for (Entry* e = m_buckets[i]; e; e = e->next) {
            if (n == 0) return e;
            n--;
        }
    }
    return nullptr;
}

void CMyHashTable::RemoveAll() {
    for (u64 i = 0; i < m_bucketCount; i++) {
        for (Entry* e = m_buckets[i]; e;) {
            Entry* next = e->next;
            free(e);
            e = next;
        }
        m_buckets[i] = nullptr;
    }
    m_count = 0;
}
