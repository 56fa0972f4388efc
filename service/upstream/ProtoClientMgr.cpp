/*
 * Keeps idle upstream connections for later requests and opens a new one when none fits. A
 * request's protocol, user, password digest, host and port form a key whose hash picks the bucket;
 * a client in use is on no list, and its stored hash leads it back to the same bucket on release.
 * Lists run from newest to oldest, so cutting a tail drops the longest idle. The total is atomic
 * because the buckets share it while each has its own lock. Unlinked clients are deleted after the
 * bucket is unlocked.
 */
#include "service/upstream/ProtoClientMgr.h"

#include <strings.h>

#include <cstdlib>

#include "config/ConfigSnapshot.h"
#include "core/winport/ThreadClock.h"
#include "net/client/ClientSocketShare.h"
#include "service/upstream/HTTPclient.h"
#include "service/upstream/UpstreamProxyHook.h"
#include "service/threads/ThreadMgr.h"

namespace {

const char* ProtocolName(u32 protocol) { return protocol == kProtoFtp ? "FTP" : "HTTP"; }

// A numeric setting of "http_proxy"; def when absent.
u32 HttpProxySetting(const char* name, u32 def) {
    // def applies when there is no snapshot or no such setting; a present text that does not start
    // with a number gives 0. The text is parsed while the snapshot's reference is still held.
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    u32 value = def;
    if (snapshot) {
        const char* text = snapshot->GetPathStringF(nullptr, "http_proxy/%s", name);
        if (text) value = static_cast<u32>(strtoul(text, nullptr, 10));
        ConfigSnapshot::ReleaseRef(snapshot);
    }
    return value;
}

bool SameBytes(const FString& a, const FString& b) {
    return a.Length() == b.Length() && a.Compare(b.Data(), b.Length()) == 0;
}

// The hash is a cheap first filter; different keys can share one, so the fields are compared too.
// targetScope is not part of the key, so this comparison alone keeps a connection made under one
// scope from serving a request with another.
bool Matches(const ProtoClient* client, u32 hash, const GatewayRequestInfo& request, const FString& digest) {
    return client->GetPoolHash() == hash && client->GetProtocolKind() == request.protocol &&
           SameBytes(client->GetUser(), request.user) && SameBytes(client->GetHost(), request.host) &&
           client->GetPort() == request.port && SameBytes(client->GetPasswordDigest(), digest) &&
           client->GetTargetScope() == request.targetScope;
}

// The kept client's connection counts against the client of the session
// that takes it (ChargeToCurrentShare); false, leaving it to be deleted,
// when that client's share refuses it.
bool TakeOver(ProtoClient* client) {
    try {
        client->GetSocket().ChargeToCurrentShare();
        return true;
    } catch (const FX_NetworkError&) {
        return false;
    }
}

}  // namespace

ProtoClientMgr::ProtoClientMgr() {
    ClientSocketShare::SetIdleReclaimer(
        [](void* self, u32 count) { return static_cast<ProtoClientMgr*>(self)->DropIdle(count); }, this);
}

ProtoClientMgr::~ProtoClientMgr() {
    // Unregistering comes first, so that DropIdle is not asked to walk lists that are being
    // deleted. The buckets are then emptied without their locks: no session or maintenance job may
    // still use the pool.
    ClientSocketShare::SetIdleReclaimer(nullptr, this);
    for (Bucket& bucket : m_buckets) {
        DeleteList(bucket.head);
        bucket.head = nullptr;
    }
}

ProtoClient* ProtoClientMgr::TakeMatching(Bucket& bucket, u32 hash, const GatewayRequestInfo& request,
                                          const FString& digest) {
    // link points at the pointer that leads to the current client, either the bucket's head or a
    // predecessor's m_poolNext, so unlinking the first one needs no special case. The search
    // starts at the head, so the most recently released match wins.
    for (ProtoClient** link = &bucket.head; *link != nullptr; link = &(*link)->m_poolNext) {
        ProtoClient* client = *link;
        if (!Matches(client, hash, request, digest))
            continue;
        *link = client->m_poolNext;
        client->m_poolNext = nullptr;
        --bucket.count;
        __atomic_sub_fetch(&m_pooled, 1, __ATOMIC_RELAXED);
        return client;
    }
    return nullptr;
}

// Follows keep links from the head, so a list shorter than keep would lead it through a null
// pointer. With 113 clients and keep 112, link ends at the m_poolNext of the 112th, one client is
// returned and m_pooled falls by 1.
ProtoClient* ProtoClientMgr::TrimBucket(Bucket& bucket, u32 keep) {
    ProtoClient** link = &bucket.head;
    for (u32 i = 0; i < keep; ++i) link = &(*link)->m_poolNext;
    ProtoClient* removed = *link;
    *link = nullptr;
    __atomic_sub_fetch(&m_pooled, bucket.count - keep, __ATOMIC_RELAXED);
    bucket.count = keep;
    return removed;
}

void ProtoClientMgr::DeleteList(ProtoClient* list) {
    while (list) {
        ProtoClient* next = list->m_poolNext;
        delete list;
        list = next;
    }
}

void ProtoClientMgr::BuildKey(const GatewayRequestInfo& request, FString& key) {
    FString digest;
    if (!request.user.IsEmpty()) PasswordDigest(request.password, digest);
    BuildKey(request, digest, key);
}

void ProtoClientMgr::BuildKey(const GatewayRequestInfo& request, const FString& digest, FString& key) {
    key.Format("%s://", ProtocolName(request.protocol));
    if (request.user.IsEmpty()) {
        key.AppendCString("anonymous");
    } else {
        key.Append(request.user.Data(), request.user.Length());
        // The digest separates clients of one user with different passwords without putting the
        // password in the key. It must have been computed from this request's password.
        if (!request.password.IsEmpty()) {
            key.AppendChar(':');
            key.Append(digest.Data(), digest.Length());
        }
    }
    key.AppendChar('@');
    key.Append(request.host.Data(), request.host.Length());
    key.AppendFormat(":%u", static_cast<u32>(request.port));
}

ProtoClient* ProtoClientMgr::getClient(const GatewayRequestInfo& request, ConnectionInfo* connection, bool nativeFtp) {
    // One digest serves the key and the comparison with pooled clients.
    FString digest;
    PasswordDigest(request.password, digest);
    FString key;
    BuildKey(request, digest, key);
    // The key carries the password's digest: the log gets the request
    // without it.
    const char* user = request.user.IsEmpty() ? "anonymous" : reinterpret_cast<const char*>(request.user.Data());
    m_log.Log("req: %s://%.*s@%.*s:%u", ProtocolName(request.protocol),
              request.user.IsEmpty() ? 9 : static_cast<int>(request.user.Length()), user,
              static_cast<int>(request.host.Length()), reinterpret_cast<const char*>(request.host.Data()),
              static_cast<u32>(request.port));
    u32 hash = key.Hash();
    u32 index = hash % kBuckets;

    Bucket& bucket = m_buckets[index];
    ProtoClient* result = nullptr;
    ProtoClient* invalid = nullptr;
    bucket.lock.Lock();
    m_log.Log("[%d]getClient LOCK", index);
    // Each round starts with the bucket locked and gives the lock up before the client is tested,
    // so all the breaks leave it unlocked.
    for (;;) {
        ProtoClient* client = TakeMatching(bucket, hash, request, digest);
        // The client is ours once off the list: its connection is checked
        // (a system call) without the bucket lock, which every request to
        // the same server takes; the lock is taken again only to look for
        // another one.
        bucket.lock.Unlock();
        if (client == nullptr) break;
        const bool live = client->checkConnection() == 0;
        if (live && TakeOver(client)) {
            client->SetConnection(connection);
            result = client;
            break;
        }
        m_log.Log("[%d]getClient: detected invalid (c=%p)", index, static_cast<void*>(client));
        client->m_poolNext = invalid;
        invalid = client;
        // Refused by the share: a new client would be refused as well, and
        // the other kept ones stay for other clients.
        if (live) break;
        bucket.lock.Lock();
    }
    m_log.Log("[%d]getClient UNLOCK (c=%p)", index, static_cast<void*>(result));
    DeleteList(invalid);
    if (result) {
        __atomic_add_fetch(&m_hits, 1, __ATOMIC_RELAXED);
        return result;
    }

    try {
        result = CreateClient(hash, request, connection, nativeFtp);
    } catch (const FX_NetworkError& e) {
        m_log.Log("getClient ERROR");
        const char* text = e.GetText() ? e.GetText() : "";
        // A text starting with these 12 characters, in upper or lower case, reaches the caller
        // unchanged. Others are wrapped, so "timed out" becomes "Error connecting to host: timed
        // out"; a null text counts as empty.
        if (strncasecmp(text, "pass-command", 12) == 0) throw;
        FString* message = new FString_G;
        message->Format("Error connecting to host: %s", text);
        throw FX_NetworkError(this, message);
    }
    __atomic_add_fetch(&m_misses, 1, __ATOMIC_RELAXED);
    return result;
}

// An FTP request routed through an upstream proxy gets an HTTPclient; nativeFtp skips that lookup
// and goes straight to the installed factory. The caller owns the result, which joins the pool
// only through releaseClient.
ProtoClient* ProtoClientMgr::CreateClient(u32 hash, const GatewayRequestInfo& request, ConnectionInfo* connection,
                                          bool nativeFtp) {
    if (request.protocol == kProtoHttp) return new HTTPclient(hash, request, connection);
    if (request.protocol == kProtoFtp) {
        UpstreamProxyEntry proxy;
        if (!nativeFtp && LookupUpstreamProxy("ftp", request.host, &proxy)) {
            return new HTTPclient(hash, request, connection);
        }
        if (m_ftpFactory) return m_ftpFactory(hash, request, connection);
        throw FX_NetworkError(this, "FTP client not available");
    }
    // pop3://, imap4://, nntp:// and smtp:// pass the request decision but
    // have no client here: the request fails like an unreachable server.
    throw FX_NetworkError(this, "Protocol not supported");
}

// Takes ownership: the client may be deleted here or, once the bucket is unlocked, handed to
// another session, so the caller must not touch it afterwards.
void ProtoClientMgr::releaseClient(ProtoClient* client, bool invalid) {
    if (!client) return;
    if (!invalid && !client->IsNotReusable()) client->CheckConnectionOnce();
    if (invalid || client->IsNotReusable()) {
        m_log.Log("releaseClient: deleting invalid (c=%p)", static_cast<void*>(client));
        delete client;
        return;
    }
    client->Reset();
    u32 limit = HttpProxySetting("idleSessionLimit_HTTPclient", kDefaultIdleLimit);
    u32 index = client->GetPoolHash() % kBuckets;
    Bucket& bucket = m_buckets[index];
    ProtoClient* removed = nullptr;
    bucket.lock.Lock();
    m_log.Log("[%d]releaseClient LOCK (c=%p)", index, static_cast<void*>(client));
    client->m_poolNext = bucket.head;
    bucket.head = client;
    client->m_releaseTime = GetTickCount64();
    u32 pooled = __atomic_add_fetch(&m_pooled, 1, __ATOMIC_RELAXED);
    ++bucket.count;
    if (pooled >= limit) {
        // Aims at 90 percent of the limit, spread evenly: 2000 * 9 / 10 / 16 gives 112 per bucket.
        // The 64-bit product keeps a large limit from overflowing. A limit below 18 gives 0, and
        // then the client just released is cut as well.
        u32 keep = static_cast<u32>(static_cast<u64>(limit) * 9 / 10 / kBuckets);
        if (bucket.count > keep) removed = TrimBucket(bucket, keep);
    }
    m_log.Log("[%d]releaseClient UNLOCK (c=%p)", index, static_cast<void*>(client));
    bucket.lock.Unlock();
    DeleteList(removed);
}

u32 ProtoClientMgr::DropIdle(u32 count) {
    ProtoClient* removed = nullptr;
    u32 dropped = 0;
    for (u32 looked = 0; dropped < count && looked < kBuckets && GetPooled() != 0; ++looked) {
        // The cursor outlives the call, so the next call carries on at a later bucket instead of
        // draining the first ones. It may wrap, as 2^32 is a multiple of 16.
        Bucket& bucket = m_buckets[__atomic_fetch_add(&m_dropCursor, 1, __ATOMIC_RELAXED) % kBuckets];
        bucket.lock.Lock();
        // Newest first: the oldest is the last.
        if (bucket.count != 0) {
            // Keeping count - 1 detaches just the tail, whose m_poolNext is null, so that field
            // can chain it to the earlier ones without losing a client.
            ProtoClient* client = TrimBucket(bucket, bucket.count - 1);
            client->m_poolNext = removed;
            removed = client;
            ++dropped;
            // Keep looking from this bucket's next one.
            looked = 0;
        }
        bucket.lock.Unlock();
    }
    if (dropped != 0) m_log.Log("dropIdle: closed %u for the connection pool", dropped);
    DeleteList(removed);
    return dropped;
}

void ProtoClientMgr::StartMaintenance(ThreadMgr& threads) {
    // Set before the job is queued, because the job reads it to queue its successor.
    m_threads = &threads;
    threads.RunTask(&ProtoClientMgr::MaintenanceJob, this, kFirstMaintenanceMs, kJobOnWorker);
}

// Queues the next pass after this one has returned, so passes of one chain do not overlap however
// long they take. The job holds a bare pointer to the pool, which must outlive it.
void ProtoClientMgr::MaintenanceJob(void* self, ThreadJob*, FEvent*) {
    ProtoClientMgr* pool = static_cast<ProtoClientMgr*>(self);
    pool->maintainThread();
    if (pool->m_threads) pool->m_threads->RunTask(&ProtoClientMgr::MaintenanceJob, pool, kMaintenanceMs, kJobOnWorker);
}

u32 ProtoClientMgr::maintainThread() {
    m_log.Log("maintainThread runs");
    u64 now = GetTickCount64();
    u32 idleLimit = HttpProxySetting("sessionIdle_Timeout", 0);
    ProtoClient* removed = nullptr;
    u32 removedCount = 0;
    for (u32 n = kBuckets; n-- > 0;) {
        Bucket& bucket = m_buckets[n];
        bucket.lock.Lock();
        ProtoClient** link = &bucket.head;
        while (*link) {
            ProtoClient* client = *link;
            bool drop = false;
            if (now - client->m_releaseTime >= idleLimit) {
                m_log.Log("[%d]maintain: timeout (c=%p)", n, static_cast<void*>(client));
                drop = true;
            } else {
                client->LogMaintenanceCheck(ProtocolName(client->GetProtocolKind()));
                if (client->checkConnection() != 0) {
                    m_log.Log("[%d]maintain: detected invalid (c=%p)", n, static_cast<void*>(client));
                    drop = true;
                }
            }
            if (!drop) {
                link = &client->m_poolNext;
                continue;
            }
            *link = client->m_poolNext;
            // The bucket already points past the client, so its m_poolNext is free to chain it for
            // deletion after the last unlock. link stays where it is, since it now leads to the
            // next client to look at.
            client->m_poolNext = removed;
            removed = client;
            ++removedCount;
            --bucket.count;
            __atomic_sub_fetch(&m_pooled, 1, __ATOMIC_RELAXED);
        }
        bucket.lock.Unlock();
    }
    DeleteList(removed);
    m_log.Log("maintainThread finished, removed:%u, exists:%u", removedCount, GetPooled());
    return removedCount;
}
