/*
 * Remembers URLs in shards that lock independently: the hash modulo 32 picks the shard, the
 * quotient modulo 64 the bucket. Lookup and Store hold the shard's lock around Find, which drops
 * the expired entries it passes. Entries move between a bucket's chain and the shard's free list,
 * and their memory is given back only by the destructor.
 */
#include "scan/pipeline/RecentUrlTable.h"

#include <cstring>

namespace {

constexpr u32 kSweepIntervalMs = 60000;

// By the signed difference: a store by another thread that read the clock a
// moment later than this caller is young, not ancient.
bool Expired(u32 time, u32 now) { return static_cast<i32>(now - time) >= static_cast<i32>(RecentUrlTable::kLifetimeMs); }

} // namespace

// The query points into text's buffer, so text must stay alive and unchanged while the query is
// used.
void UrlQuery::SetUrl(const FString& text) {
    url = reinterpret_cast<const char*>(text.Data());
    urlLength = text.Length();
    hash = text.Hash();
}

// Takes no lock, so no other thread may still use the table. Deleting a block frees its entries
// whether they are in a bucket or on the free list.
RecentUrlTable::~RecentUrlTable() {
    for (Shard& shard : m_shards) {
        while (Block* block = shard.blocks) {
            shard.blocks = block->next;
            delete block;
        }
    }
}

void RecentUrlTable::Release(Shard& shard, Entry* entry) {
    entry->url.Empty();
    entry->name.Empty();
    // Store sets id, name and flag only when the query brings them, so a reused entry would
    // otherwise show the previous URL's detection.
    entry->signatureId = 0;
    entry->streaming = 0;
    entry->next = shard.freeList;
    shard.freeList = entry;
    shard.active--;
}

RecentUrlTable::Entry* RecentUrlTable::Allocate(Shard& shard) {
    if (shard.freeList == nullptr) {
        Block* block = new Block();
        block->next = shard.blocks;
        shard.blocks = block;
        for (Entry& entry : block->entries) {
            entry.next = shard.freeList;
            shard.freeList = &entry;
        }
    }
    Entry* entry = shard.freeList;
    shard.freeList = entry->next;
    entry->next = nullptr;
    shard.active++;
    return entry;
}

RecentUrlTable::Entry* RecentUrlTable::Find(Shard& shard, const UrlQuery& query, u32 now) {
    // The division takes out the part that chose the shard: the hashes of one shard agree modulo
    // 32, so hash % 64 would reach just 2 of the 64 buckets. Hash 100 goes to shard 4, bucket 3.
    Entry** link = &shard.buckets[(query.hash / kShards) % kBucketsPerShard];
    while (Entry* entry = *link) {
        if (Expired(entry->time, now)) {
            *link = entry->next;
            // Must follow the unlinking, because Release overwrites entry->next with the free
            // list.
            Release(shard, entry);
            continue;
        }
        if (entry->hash == query.hash && entry->url.Length() == query.urlLength &&
            memcmp(entry->url.Data(), query.url, query.urlLength) == 0)
            return entry;
        link = &entry->next;
    }
    return nullptr;
}

void RecentUrlTable::Sweep(Shard& shard, u32 now) {
    shard.lastSweep = now;
    for (Entry*& head : shard.buckets) {
        Entry** link = &head;
        while (Entry* entry = *link) {
            if (Expired(entry->time, now)) {
                *link = entry->next;
                Release(shard, entry);
            } else {
                link = &entry->next;
            }
        }
    }
}

void RecentUrlTable::Lookup(UrlQuery& query, u32 now) {
    Shard& shard = m_shards[query.hash % kShards];
    shard.lock.Lock();
    Entry* entry = Find(shard, query, now);
    if (entry != nullptr) {
        // Read before the unlock, since another thread may release the entry after it.
        query.signatureId = entry->signatureId;
        query.name.AssignFString(entry->name);
        query.streaming = entry->streaming;
    } else {
        query.signatureId = 0;
        query.name.Empty();
        query.streaming = 0;
    }
    shard.lock.Unlock();
}

void RecentUrlTable::Store(const UrlQuery& query, u32 now) {
    Shard& shard = m_shards[query.hash % kShards];
    shard.lock.Lock();
    // Entries of URLs never asked for again would otherwise wait for a
    // store into their own bucket.
    if (static_cast<i32>(now - shard.lastSweep) >= static_cast<i32>(kSweepIntervalMs)) Sweep(shard, now);
    // An expired entry of the same URL is dropped here, so its old detection does not pass to the
    // new one.
    Entry* entry = Find(shard, query, now);
    if (entry == nullptr) {
        entry = Allocate(shard);
        Entry*& head = shard.buckets[(query.hash / kShards) % kBucketsPerShard];
        entry->next = head;
        head = entry;
        entry->hash = query.hash;
        entry->url.Assign(query.url, query.urlLength);
    }
    // Renews the whole entry: a store that brings only the streaming flag also prolongs a
    // remembered detection.
    entry->time = now;
    if (query.name.Length() != 0) {
        entry->signatureId = query.signatureId;
        entry->name.AssignFString(query.name);
    }
    if (query.streaming != 0) entry->streaming = 1;
    shard.lock.Unlock();
}

// Locks one shard at a time, so the total is no snapshot under concurrent stores, and it includes
// expired entries not yet dropped.
u32 RecentUrlTable::GetActiveCount() {
    u32 total = 0;
    for (Shard& shard : m_shards) {
        shard.lock.Lock();
        total += shard.active;
        shard.lock.Unlock();
    }
    return total;
}
