#pragma once
// ProtoClientMgr: the pool of idle upstream clients. Sessions ask it for a
// client per request and give it back when the answer is done; a
// maintenance pass drops clients that stayed idle too long or whose server
// closed the connection. 16 buckets with their own locks; no two bucket
// locks are held at once, and no client connects, is checked or is deleted
// under one.

#include "core/strings/FString.h"
#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"
#include "service/upstream/ProtoClient.h"
#include "streams/ffile/FLogInterface.h"

class ThreadMgr;
struct ThreadJob;
class FEvent;

// Builds the native FTP client of a request (connected); installed by the
// FTP client's module. Without one, native FTP requests fail.
using FtpClientFactory = ProtoClient* (*)(u32 poolHash, const GatewayRequestInfo& request, ConnectionInfo* connection);

class ProtoClientMgr {
public:
    static constexpr u32 kBuckets = 16;
    static constexpr u32 kDefaultIdleLimit = 2000;
    static constexpr u32 kFirstMaintenanceMs = 15000;
    static constexpr u32 kMaintenanceMs = 60000;

    // The pool of the process (the last one made) is the connection pool's
    // idle reclaimer until it is deleted.
    ProtoClientMgr();
    // Deletes the pooled clients.
    ~ProtoClientMgr();
    ProtoClientMgr(const ProtoClientMgr&) = delete;
    ProtoClientMgr& operator=(const ProtoClientMgr&) = delete;

    // The pool key of request: "HTTP://user:<digest>@host:port" (or
    // "anonymous" without a user, no ":<digest>" without a password).
    static void BuildKey(const GatewayRequestInfo& request, FString& key);
    // The same with the password digest already computed (PasswordDigest).
    static void BuildKey(const GatewayRequestInfo& request, const FString& digest, FString& key);

    // A connected client for request: a pooled one that passes its
    // connection test, or a new one. A pooled one counts against the
    // calling session's client from then on (FNetwork::ChargeToCurrentShare);
    // one that client's share refuses is closed. Throws FX_NetworkError
    // ("Error connecting to host: %s") and leaves nothing behind.
    ProtoClient* getClient(const GatewayRequestInfo& request, ConnectionInfo* connection, bool nativeFtp);
    // Gives a client back: deleted when invalid or not reusable, else pooled.
    void releaseClient(ProtoClient* client, bool invalid);

    // Closes up to count pooled clients, the oldest of a bucket first,
    // going round the buckets; the number closed. The connection pool asks
    // this when it is full (ClientSocketShare::MakeRoom): an idle client is
    // the cheapest place to give back.
    u32 DropIdle(u32 count);

    // Schedules the first maintenance pass on threads (after 15 s); each
    // pass schedules the next one 60 s after it ended.
    void StartMaintenance(ThreadMgr& threads);
    // One maintenance pass; returns the number of clients removed.
    u32 maintainThread();

    void SetFtpClientFactory(FtpClientFactory factory) { m_ftpFactory = factory; }

    u32 GetPooled() const { return __atomic_load_n(&m_pooled, __ATOMIC_RELAXED); }
    u64 GetMisses() const { return __atomic_load_n(&m_misses, __ATOMIC_RELAXED); }
    u64 GetHits() const { return __atomic_load_n(&m_hits, __ATOMIC_RELAXED); }

private:
    struct Bucket {
        ProtoClient* head = nullptr;
        u32 count = 0;
        FMutex lock;
    };
    static void MaintenanceJob(void* self, ThreadJob* job, FEvent* workerEvent);
    static void DeleteList(ProtoClient* list);
    // Under the bucket's lock: unlinks the clients past the newest keep
    // (keep < count) and returns them as a list.
    ProtoClient* TrimBucket(Bucket& bucket, u32 keep);
    // Under the bucket's lock: unlinks and returns the first pooled client
    // that matches the request, or null.
    ProtoClient* TakeMatching(Bucket& bucket, u32 hash, const GatewayRequestInfo& request, const FString& digest);
    ProtoClient* CreateClient(u32 hash, const GatewayRequestInfo& request, ConnectionInfo* connection,
                              bool nativeFtp);

    FLogInterface m_log{"ProtoClientMgr", "global"};
    Bucket m_buckets[kBuckets];
    // The bucket DropIdle looks at first.
    u32 m_dropCursor = 0;
    u32 m_pooled = 0;
    u64 m_misses = 0;
    u64 m_hits = 0;
    FtpClientFactory m_ftpFactory = nullptr;
    ThreadMgr* m_threads = nullptr;
};
