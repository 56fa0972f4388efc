#pragma once
// RemoteManager::Server: the module "remotemanager". After every
// configuration load it keeps one listening socket on the configured address
// and port (and one on 127.0.0.1 with the same port when the address is
// neither 0.0.0.0 nor 127.0.0.1), registered with the listener thread. It
// admits a connection by its peer address (loopback, or the allow list),
// runs it as one session on the worker that took it, and owns the write lock
// that at most one logged-in session holds, and the login throttle.
//
// At most kMaxSessions of peers that proved nothing when they connected run
// at once (and SessionLimits::kMaxProven of the service's own users), and
// fewer of each kind (SessionLimits); a connection beyond them is answered
// "421" with the reason and closed.

#include <atomic>

#include "core/strings/FString.h"
#include "core/sync/FMutex.h"
#include "net/socket/FNetwork.h"
#include "remotemgr/LoginThrottle.h"
#include "remotemgr/RemoteManager.h"
#include "remotemgr/SessionLimits.h"
#include "service/base/Module.h"

struct AcceptedSession;

class RemoteManager::Server : public Module {
public:
    static constexpr u32 kMaxSessions = SessionLimits::kMaxWaiting + SessionLimits::kMaxProven;
    static constexpr u32 kRetrySeconds = 10;

    Server();
    ~Server() override;

    // The process's server.
    static Server& Get();

    void Update() override { ApplyConfiguration(); }
    // Opens, moves or keeps the listeners as the current snapshot says. A
    // bind failure at the first set-up ends the process (exit code 1); on a
    // later one the previous listeners are restored after kRetrySeconds.
    void ApplyConfiguration();
    // Closes the main listener (before a restart).
    void StopListening();
    // Closes both listeners (process end, tests); the next update opens
    // them again.
    void CloseListeners();

    // A listening socket on address (network byte order) and port, handed
    // to the listener thread. Throws FX_NetworkError when it cannot bind.
    FNetwork* OpenListener(u32 address, u16 port);
    // Logs, hands the socket back to the listener thread for destruction,
    // nulls slot.
    void CloseListener(FNetwork*& slot);

    // The admission of accepted connections, on the listener thread before
    // they take a worker: the allow list, then the session counts by what
    // the peer's socket proves (refused: "421" and closed). A peer proven
    // to be root or the service's user is reserved a worker.
    static bool AdmitSession(AcceptedSession* accepted);
    // The session entry of admitted connections (on a worker).
    static void SessionEntry(AcceptedSession* accepted);

    // Write lock: taken by one logged-in session at a time; the time it
    // was taken (seconds since 1970) is kept with the holder.
    bool TryTakeWriteLock(const char* user, const char* address);
    // Copies holder and address (and, when asked, the time the lock was
    // taken) when the lock is taken; else leaves them.
    void GetWriteLockHolder(FString& user, FString& address, i32* since = nullptr);
    void ReleaseWriteLock();

    LoginThrottle& GetThrottle() { return m_throttle; }
    SessionLimits& GetLimits() { return m_limits; }

    // The current listeners' ports (0 when none), for tests and logs.
    u16 GetMainPort() const;
    u32 GetMainAddress() const { return m_mainAddress; }
    bool HasLoopbackListener() const { return m_loopback != nullptr; }
    // Replaces the process end of a failed first set-up (tests); fail gets
    // the address that could not be listened on, and why.
    void SetFirstSetupFailure(void (*fail)(const char* reason)) { m_firstFailure = fail; }
    // Sessions running now.
    static u32 GetActiveSessions();

private:
    bool m_firstSetup = true;
    FNetwork* m_main = nullptr;
    u32 m_mainAddress = 0;  // network byte order
    u16 m_mainPort = 0;
    FNetwork* m_loopback = nullptr;
    void (*m_firstFailure)(const char* reason) = nullptr;

    FMutex m_lock;
    std::atomic<bool> m_writeLocked{false};
    FString_G m_holderUser;
    FString_G m_holderAddress;
    i32 m_holderSince = 0;
    LoginThrottle m_throttle;
    SessionLimits m_limits;
};
