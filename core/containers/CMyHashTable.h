#pragma once
// Chained hash table with a power-of-two bucket count. Keys are either
// zero-terminated texts (compared with strcmp, or without regard to case with
// strcasecmp) or binary keys of one fixed length. Values are copied into the
// entry, or a pointer is stored as it is. The table owns its entries, never
// what a stored pointer points to. Not locked: owners that share a table
// between threads lock it themselves.

#include "core/winport/WinTypes.h"

class CMyHashTable {
public:
    // One allocation holds header, key and value. Owners read the fields
    // directly. The value area follows the key area without padding, so it
    // is only byte-aligned: copy structures out with memcpy.
    struct Entry {
        Entry* next;     // next entry of the same bucket
        void* value;     // the value area inside this entry, or the stored pointer
        i32 valueSize;   // bytes of the value area; 0 when a pointer is stored
        i32 keySize;     // texts: length + 1 rounded up to 4; binary: key length

        char* Key() { return reinterpret_cast<char*>(this + 1); }
        const char* Key() const { return reinterpret_cast<const char*>(this + 1); }
    };
    static_assert(sizeof(void*) != 8 || sizeof(Entry) == 24, "entry header is 24 bytes");

    using HashFunction = u64 (*)(const void* key, u64 length);

    // Flag bits, set by the owner after Init.
    static constexpr u32 kKeepExisting = 1;    // Set fails for a key that exists
    static constexpr u32 kInsertUnchecked = 2; // Set does not look the key up

    static constexpr u64 kMinBuckets = 16;
    static constexpr u64 kMaxBuckets = u64(1) << 25;

    CMyHashTable() = default;
    virtual ~CMyHashTable();
    CMyHashTable(const CMyHashTable&) = delete;
    CMyHashTable& operator=(const CMyHashTable&) = delete;

    // Frees any previous content and bucket array, then sets the table up:
    // bucket count = the highest power of two not above the request, clamped
    // to 16 .. 2^25; entry count 0; flags 0. keyLength -1 selects text keys,
    // otherwise it is the length (>= 1) of every binary key. Returns false for
    // a bad key length or when the bucket array cannot be allocated; the
    // table is then empty and unusable until a later Init succeeds.
    bool Init(u64 requestedBuckets, u8 caseSensitive, u64 entryLimit, i32 keyLength);

    // Inserts or replaces the entry of key. When the entries outnumber the
    // buckets twice over, the bucket array doubles (up to 2^25 buckets), so
    // chains stay short however far the table outgrows its initial size.
    // size > 0 copies size bytes of value into the entry (value null: the
    // area is left for the caller to fill); size 0 stores the pointer value.
    // An existing entry whose value area is large enough is updated in place
    // (same address); otherwise a new entry replaces it at the front of its
    // chain. Returns the entry, or null at the entry limit, for an existing
    // key with kKeepExisting, or when memory runs out; on null the table is
    // unchanged.
    Entry* Set(const void* key, const void* value, u64 size);

    // Stores a zero-terminated text value. Returns 0 when the key holds an
    // equal text already (compared without regard to case; nothing written),
    // 1 when it holds a different text (kept with kKeepExisting, else
    // replaced), -1 when the key was absent or held no text (the text was
    // added), and -2 when the text could not be stored (entry limit or
    // memory); on -2 the table is unchanged.
    int SetText(const void* key, const char* text);

    // The entry of key, or null.
    Entry* Find(const void* key) const;

    // Unlinks and frees the entry of key; hands its value pointer back
    // through value (may be null). Returns false when the key is absent.
    bool Remove(const void* key, void** value);

    // Iteration in bucket order, each chain newest first. GetNext moves the
    // cursor to the following entry and returns false (cursor null) at the
    // end. The cursor entry must stay in the table while GetNext runs; other
    // entries, including the one just visited, may be removed between calls.
    // Adding entries may double the bucket array and reorder the table: do
    // not Set while iterating.
    Entry* GetFirst() const;
    bool GetNext(Entry*& cursor) const;
    // Entry number n (from 0) in iteration order, null past the end.
    Entry* GetAt(u64 n) const;

    // Frees every entry; entry count 0. The bucket array stays.
    void RemoveAll();

    u64 GetCount() const { return m_count; }
    u64 GetBucketCount() const { return m_bucketCount; }
    u64 GetLimit() const { return m_limit; }
    u32 GetFlags() const { return m_flags; }
    void SetFlags(u32 flags) { m_flags = flags; }
    // Head of bucket i's chain (i < GetBucketCount()), for owners that scan.
    Entry* GetBucketHead(u64 i) const { return m_buckets ? m_buckets[i] : nullptr; }
    // Bucket index of key.
    u64 BucketOf(const void* key) const;

    // Full-key hashes over length bytes. HashTextNoCase folds A-Z only, as
    // tolower does in the "C" locale, so keys equal under strcasecmp hash
    // alike.
    static u64 HashText(const void* key, u64 length);
    static u64 HashTextNoCase(const void* key, u64 length);
    static u64 HashBinaryKey(const void* key, u64 length);

protected:
    u64 KeyLength(const void* key) const;
    bool KeysEqual(const Entry* e, const void* key, u64 length) const;
    Entry** FindLink(const void* key, u64 length, u64 hash) const;
    Entry* NewEntry(const void* key, u64 length, const void* value, u64 size);
    void Grow();
    void FreeAll();

    Entry** m_buckets = nullptr;
    u64 m_bucketCount = 0;
    u64 m_count = 0;
    u64 m_limit = 0;
    u64 m_mask = 0;
    i32 m_keyLength = -1;
    u8 m_caseSensitive = 1;
    HashFunction m_hash = nullptr;
    u32 m_flags = 0;
};
