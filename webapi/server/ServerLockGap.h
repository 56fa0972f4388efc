#pragma once
// A session's remote-manager exchange can take long: a commit waits for the
// service's reload (up to its answer time), a log, report or support
// archive comes in a long transfer. Such an exchange runs
// without the web API server lock, so that other sessions' requests are
// served meanwhile. The request keeps the lock of its own session, so no
// other request uses that session in the gap; the process-wide request
// state (which only the server lock's holder may use) is put aside for the
// gap and comes back when the lock is taken again.

#include "core/strings/FString.h"
#include "webapi/nodes/RequestState.h"

class FMutex;

namespace WebApi {

class Session;

// For the scope's lifetime the calling thread serves one session's request
// holding both that session's lock and lock (the server lock): a
// ServerLockGap on this thread may release lock.
class ReleasableServerLock {
public:
    explicit ReleasableServerLock(FMutex& lock);
    ~ReleasableServerLock();
    ReleasableServerLock(const ReleasableServerLock&) = delete;
    ReleasableServerLock& operator=(const ReleasableServerLock&) = delete;

private:
    FMutex* m_previous;
};

// Releases the server lock for the scope's lifetime when the calling thread
// holds it as a ReleasableServerLock; otherwise (a login before the lock,
// the sweep, a test without a server) does nothing.
class ServerLockGap {
public:
    ServerLockGap();
    ~ServerLockGap();
    ServerLockGap(const ServerLockGap&) = delete;
    ServerLockGap& operator=(const ServerLockGap&) = delete;

private:
    FMutex* m_lock = nullptr;
    Session* m_session = nullptr;
    CMyStringListT* m_configText = nullptr;
    NodeConf_CfgFile::Update* m_update = nullptr;
    bool m_readAllowed = false;
    FString_G m_pendingValue;
    JsonDocument* m_jsonDocument = nullptr;
    const char* m_readOnlyAccount = nullptr;
};

}  // namespace WebApi
