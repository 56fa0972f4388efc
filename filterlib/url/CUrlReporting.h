#pragma once
// CUrlReporting: collects the host names that the URL engine placed in no
// category and posts them in batches to the URL-collector service, so that
// the database can learn new hosts. Off unless the caller allows reporting
// and the database is fresh (see UrlFilterEngine::Load). Only host names
// leave the machine (never paths, queries or credentials), only over HTTPS
// with the server's certificate checked. Each engine owns one worker.

#include "core/strings/FString.h"
#include "core/sync/CMyThreadSave.h"
#include "net/thread/CWorkThread.h"
#include "unpack/vdb/VdbFormat.h"

class CMyStreamBuf;

class CUrlReporting : public CWorkThread {
public:
    static constexpr u64 kCapacity = 4096;
    static constexpr u32 kStopTimeoutMs = 30000;
    static constexpr u64 kPostEvery = 100;  // hosts queued in the process per post
    static constexpr const char* kCollectorPath = "/cgi-bin/udbcollectorservice.pl";
    static constexpr const char* kDefaultCollector = "127.0.0.1:443";

    CUrlReporting();
    // Posts what is still pending in the destroying thread, then stops a
    // running post (waiting up to the stop time-out).
    ~CUrlReporting() override;

    // Arms the worker: capacity distinct hosts for the engine's life, the
    // machine's host name, the database header, the library's version and
    // OS type, and the collector ("host[:port]", HTTPS; null or "": the
    // default). Called once. False when memory runs out (stays idle).
    bool Arm(u64 capacity, const char* hostName, const VdbHeader& header, u32 libraryVersion, u32 osType,
             const char* collector);

    // The lookup's offer of a URL that hit no category. Queues its host
    // (ReportHostName) once per engine, under the key of that host text
    // with "/", and starts a post at every kPostEvery-th host queued in the
    // process. Never waits for a post.
    void Offer(const char* url);
    // Queues one line "0x<key>,<host>"; 1, or -1 when the capacity is used
    // up.
    i32 QueueUrl(u64 hostKey, const char* hostName);

    // Thread body: one PostPending.
    void Run() override;
    // Posts the pending list and empties it: 1, or 0 when there was nothing
    // to post. A failed post loses its batch (the hosts stay reported).
    int PostPending();

    bool IsArmed() const { return m_capacity != 0; }
    u64 QueuedCount() const { return __atomic_load_n(&m_count, __ATOMIC_RELAXED); }
    // The process-wide count of queued hosts (all engines).
    static u64 ProcessCount();

private:
    u64 m_capacity = 0;
    u64 m_count = 0;
    u64* m_keys = nullptr;
    CMyThreadSave m_lock;
    CMyStreamBuf* m_pending = nullptr;  // guarded by m_lock
    char m_hostName[256] = {};
    VdbHeader m_header{};
    u32 m_libraryVersion = 0;
    u32 m_osType = 0;
    FString_G m_collector;
};

// The host name of a URL for a report: behind the scheme, up to the first
// "/", "?" or "#", without user information, port and a leading "www"
// label, lower-cased, into out (size bytes). False when no host is left or
// it holds other than letters, digits, '.', '-' and '_'.
bool ReportHostName(const char* url, char* out, u32 size);
