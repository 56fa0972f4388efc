/*
 * Keeps DNS answers in a hash table of linked chains, one heap block per entry, so that a single
 * free releases an entry. Lookup and Insert build the same key from the query, hash it to a bucket
 * and work on that chain under the bucket's stripe lock, as the purge and the counting walks do.
 * Answers go in and out as copies, so no caller holds a pointer into a node once the lock is
 * released. Expired entries leave only when a lookup for their key or a purge meets them.
 */
#include "net/dns/CDnsCache.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/containers/CMyHashTable.h"
#include "core/winport/ThreadClock.h"
#include "net/dns/CDnsResolver.h"

// One allocation: the links and sizes, the key (its length with the zero
// rounded up to 8, so that the data stays aligned), then the data: the
// expiry time and a copy of the answer block.
struct CDnsCache::Node {
    Node* next;
    u8* data;
    u32 dataSize;
    u32 keyLength;
    char* Key() { return reinterpret_cast<char*>(this + 1); }
    u64 Expiry() const {
        u64 t;
        memcpy(&t, data, sizeof(t));
        return t;
    }
    DnsAnswer* Answer() { return dataSize > 8 ? reinterpret_cast<DnsAnswer*>(data + 8) : nullptr; }
};

namespace {

u64 WallClock() { return GetSystemTimeMillis() * 10000; }

// Gives 1 for 0 and 512 for 1000. Powers of two let BucketOf and LockOf pick a slot with a mask.
u64 PowerOfTwoAtMost(u64 n) {
    u64 p = 1;
    while (p * 2 <= n) p *= 2;
    return p;
}

// "%.2X" of the type, then the name.
void MakeKey(const DnsQuery* query, char* key, u32 size) { snprintf(key, size, "%.2X%s", query->type & 0xFF, query->name); }

class StripeLock {
public:
    explicit StripeLock(pthread_mutex_t* m) : m_mutex(m) { pthread_mutex_lock(m_mutex); }
    ~StripeLock() { pthread_mutex_unlock(m_mutex); }

private:
    pthread_mutex_t* m_mutex;
};

}  // namespace

CDnsCache::CDnsCache(u32 bucketHint, u32 stripeHint, u32 minLifetime, u32 maxLifetime, u32 flags)
    : m_minLifetime(minLifetime), m_maxLifetime(maxLifetime), m_flags(flags), m_clock(WallClock) {
    u64 buckets = bucketHint;
    if (buckets < CMyHashTable::kMinBuckets) buckets = CMyHashTable::kMinBuckets;
    if (buckets > CMyHashTable::kMaxBuckets) buckets = CMyHashTable::kMaxBuckets;
    m_bucketCount = PowerOfTwoAtMost(buckets);
    m_buckets = static_cast<Node**>(calloc(m_bucketCount, sizeof(Node*)));
    // Without a bucket array the cache simply stays empty: Lookup and Insert return at once on a
    // count of 0, and the walks visit nothing.
    if (m_buckets == nullptr) m_bucketCount = 0;
    u64 stripes = stripeHint == 0 ? 1 : (stripeHint < bucketHint ? stripeHint : bucketHint);
    m_stripeCount = u32(PowerOfTwoAtMost(stripes ? stripes : 1));
    m_stripes = static_cast<pthread_mutex_t*>(malloc(m_stripeCount * sizeof(pthread_mutex_t)));
    for (u32 i = 0; i < m_stripeCount; i++) pthread_mutex_init(&m_stripes[i], nullptr);
}

CDnsCache::~CDnsCache() {
    Purge(true);
    for (u32 i = 0; i < m_stripeCount; i++) pthread_mutex_destroy(&m_stripes[i]);
    free(m_stripes);
    free(m_buckets);
}

u64 CDnsCache::BucketOf(const char* key) const {
    return CMyHashTable::HashTextNoCase(key, strlen(key)) & (m_bucketCount - 1);
}

// The node must be unlinked already and its stripe still held; otherwise another thread could
// reach it through the chain.
void CDnsCache::FreeNode(Node* node) {
    free(node);
    entries.fetch_sub(1);
}

bool CDnsCache::Lookup(DnsQuery* query) {
    if (m_bucketCount == 0) return false;
    char key[272];
    MakeKey(query, key, sizeof(key));
    u64 bucket = BucketOf(key);
    // The lock is exclusive even for a lookup, because a hit reorders the stored entries and an
    // expired entry is unlinked.
    StripeLock lock(LockOf(bucket));
    Node** link = &m_buckets[bucket];
    while (*link && strcasecmp((*link)->Key(), key) != 0) link = &(*link)->next;
    Node* node = *link;
    if (node == nullptr) {
        misses.fetch_add(1);
        return false;
    }
    if (node->Expiry() <= m_clock()) {
        *link = node->next;
        FreeNode(node);
        misses.fetch_add(1);
        return false;
    }
    hits.fetch_add(1);
    query->flags |= DnsQuery::kFromCache;
    DnsAnswer* answer = node->Answer();
    if (answer) {
        // Rotate the leading run of one type by one place.
        DnsEntry* e = answer->Entries();
        // A run A1, A2, A3 becomes A2, A3, A1 in the node, and the copy is taken after the move,
        // so this hit leads with A2. An answer that starts with a single CNAME before its
        // addresses is not rotated, since the first two types differ.
        if (answer->count >= 2 && e[0].type == e[1].type) {
            u32 run = 1;
            while (run < answer->count && e[run].type == e[0].type) run++;
            DnsEntry first = e[0];
            memmove(&e[0], &e[1], (run - 1) * sizeof(DnsEntry));
            e[run - 1] = first;
        }
        FreeDnsAnswer(query->answer);
        query->answer = CopyDnsAnswer(answer);
    }
    return true;
}

bool CDnsCache::LookupIfUnanswered(DnsQuery* query) { return query->answer == nullptr && Lookup(query); }

void CDnsCache::Insert(DnsQuery* query) {
    if (m_bucketCount == 0) return;
    const DnsAnswer* answer = query->answer;
    // Lifetime: the smallest TTL of the queried type, within the bounds.
    u64 lifetime = 0;
    bool found = false;
    if (answer) {
        for (u32 i = 0; i < answer->count; i++) {
            const DnsEntry& e = answer->Entries()[i];
            if (e.type == query->type && (!found || e.ttl < lifetime)) {
                lifetime = e.ttl;
                found = true;
            }
        }
    }
    // With bounds of 60 and 3600 seconds, a TTL of 30 gives 60 and one of 86400 gives 3600;
    // without a record of the queried type it is 60. The last test lets the minimum win if the
    // bounds are crossed.
    if (!found || lifetime < m_minLifetime) lifetime = m_minLifetime;
    if (lifetime > m_maxLifetime) lifetime = m_maxLifetime;
    if (lifetime < m_minLifetime) lifetime = m_minLifetime;
    u64 expiry = m_clock() + lifetime * 10000000ull;

    char key[272];
    MakeKey(query, key, sizeof(key));
    // Example: "01example.com" has 13 characters, 14 with the zero, and takes 16 bytes.
    u32 keyLength = u32((strlen(key) + 1 + 7) & ~size_t(7));
    u32 answerSize = answer ? answer->size : 0;
    u32 dataSize = 8 + answerSize;
    u64 bucket = BucketOf(key);
    StripeLock lock(LockOf(bucket));
    // An expired entry under this key stops the insert as well; Lookup or Purge has to remove it
    // first.
    for (Node* n = m_buckets[bucket]; n; n = n->next)
        if (strcasecmp(n->Key(), key) == 0) return;  // never refreshed in place
    Node* node = static_cast<Node*>(calloc(1, sizeof(Node) + keyLength + dataSize));
    if (node == nullptr) return;
    strcpy(node->Key(), key);
    node->keyLength = keyLength;
    node->dataSize = dataSize;
    node->data = reinterpret_cast<u8*>(node->Key()) + keyLength;
    memcpy(node->data, &expiry, sizeof(expiry));
    if (answer) {
        // Copy and re-base into the node.
        DnsAnswer* inNode = node->Answer();
        memcpy(inNode, answer, answerSize);
        const u8* base = reinterpret_cast<const u8*>(answer);
        u8* to = reinterpret_cast<u8*>(inNode);
        // The copied pointers still aim into the query's own block, so each is moved to the same
        // offset in the node. This relies on the names and data lying within the answer's size
        // bytes.
        for (u32 i = 0; i < inNode->count; i++) {
            DnsEntry& e = inNode->Entries()[i];
            if (e.owner) e.owner = reinterpret_cast<const char*>(to + (reinterpret_cast<const u8*>(e.owner) - base));
            if (e.data) e.data = to + (static_cast<const u8*>(e.data) - base);
        }
    }
    node->next = m_buckets[bucket];
    m_buckets[bucket] = node;
    entries.fetch_add(1);
}

void CDnsCache::StoreAnswer(DnsQuery* query) {
    // A query without an answer passes only with kStoreFailures; a later hit on it sets the cache
    // flag but gives no answer.
    bool store = (query->answer && query->answer->code <= 6) || (m_flags & kStoreFailures);
    if (store) Insert(query);
}

u64 CDnsCache::Purge(bool all) {
    u64 removed = 0;
    u64 now = m_clock();
    for (u64 b = 0; b < m_bucketCount; b++) {
        StripeLock lock(LockOf(b));
        Node** link = &m_buckets[b];
        while (*link) {
            Node* node = *link;
            if (all || node->Expiry() <= now) {
                *link = node->next;
                FreeNode(node);
                removed++;
            } else {
                link = &node->next;
            }
        }
    }
    return removed;
}

// Locks one bucket at a time, so while other threads work the total is not a snapshot of one
// moment.
u64 CDnsCache::CountUsedBuckets() {
    u64 used = 0;
    for (u64 b = 0; b < m_bucketCount; b++) {
        StripeLock lock(LockOf(b));
        if (m_buckets[b]) used++;
    }
    return used;
}

u64 CDnsCache::MemoryUsage() {
    u64 bytes = m_bucketCount * 8;
    for (u64 b = 0; b < m_bucketCount; b++) {
        StripeLock lock(LockOf(b));
        for (Node* n = m_buckets[b]; n; n = n->next) bytes += n->keyLength + n->dataSize + 24;
    }
    return bytes;
}

void CDnsCache::ResetStatistics() {
    hits.exchange(0);
    misses.exchange(0);
}
