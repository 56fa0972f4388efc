#pragma once
// RecentUrlTable: the URLs seen in the last 30 minutes that delivered an
// infection or streaming media. A download that finds its URL here with a
// detection is answered without fetching it again; a streaming URL keeps the
// client's Range header.
//
// The table is a hash split into shards, each with its own lock, so that
// sessions on any thread look up and store without a central dispatcher.
// An entry lives for kLifetimeMs after its last store; expired entries are
// dropped when a lookup or store passes them and by a sweep of the shard at
// most once a minute. Entries come in blocks of 16 that are kept for reuse.

#include "core/strings/FString.h"
#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"

// One lookup or store: the URL, its FString hash, and what is (or is to be)
// remembered of it.
struct UrlQuery {
    const char* url = nullptr;
    u32 urlLength = 0;
    u32 hash = 0;
    u8 streaming = 0;
    u32 signatureId = 0;
    FString_G name;  // detection name; empty when none

    // Points the query at url (not copied) and computes its hash.
    void SetUrl(const FString& text);
};

class RecentUrlTable {
public:
    static constexpr u32 kLifetimeMs = 1800000;
    static constexpr u32 kShards = 32;
    static constexpr u32 kBucketsPerShard = 64;
    static constexpr u32 kBlockEntries = 16;

    RecentUrlTable() = default;
    // Frees every block.
    ~RecentUrlTable();
    RecentUrlTable(const RecentUrlTable&) = delete;
    RecentUrlTable& operator=(const RecentUrlTable&) = delete;

    // Fills query's signature id, name and streaming flag from the entry of
    // its URL; an empty name, id 0 and flag 0 when there is none. now is the
    // millisecond tick (GetTickMs).
    void Lookup(UrlQuery& query, u32 now);
    // Stores the URL with time now: a name in the query sets the entry's
    // signature id and name, a streaming flag sets the entry's flag (which
    // later stores never clear).
    void Store(const UrlQuery& query, u32 now);

    // Entries in use (for tests and statistics).
    u32 GetActiveCount();

private:
    struct Entry {
        Entry* next = nullptr;
        u32 hash = 0;
        u32 time = 0;
        FString_G url;
        u32 signatureId = 0;
        FString_G name;
        u8 streaming = 0;
    };
    struct Block {
        Block* next = nullptr;
        Entry entries[kBlockEntries];
    };
    struct Shard {
        FMutex lock;
        Entry* buckets[kBucketsPerShard] = {};
        Entry* freeList = nullptr;
        Block* blocks = nullptr;
        u32 active = 0;
        u32 lastSweep = 0;
    };

    // With the shard locked: the entry of the query's URL, dropping expired
    // entries of its bucket that are passed on the way; null when none.
    Entry* Find(Shard& shard, const UrlQuery& query, u32 now);
    // With the shard locked: drops every expired entry of the shard.
    void Sweep(Shard& shard, u32 now);
    void Release(Shard& shard, Entry* entry);
    Entry* Allocate(Shard& shard);

    Shard m_shards[kShards];
};
