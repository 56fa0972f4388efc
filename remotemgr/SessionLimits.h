#pragma once
// SessionLimits: how many remote-manager sessions may run at once, so that
// no peer can take every session away from the administrators.
// - A session of a peer that proved nothing yet (a loopback peer of another
//   user, a remote peer before LOGIN) is "waiting": few of them run at once
//   and each must log in within kLoginDeadlineMs, however it paces its
//   lines.
// - Every other session (the service's own web API, root's tools, a cluster
//   member, a logged-in user) is "proven", with a limit of its own.
// - One account holds at most kMaxPerAccount logged-in sessions.
// A refusal is answered "421" with its reason; refusals are logged once per
// kRefusalLogSeconds with the number of those not logged.
// Thread-safe.

#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"
#include "service/log/LogThrottle.h"

class SessionLimits {
public:
    static constexpr u32 kMaxWaiting = 8;
    static constexpr u32 kMaxProven = 64;
    static constexpr u32 kMaxPerAccount = 8;
    static constexpr u32 kLoginDeadlineMs = 30000;
    static constexpr u32 kRefusalLogSeconds = 60;
    static constexpr u32 kBusyStatus = 421;

    enum Kind : u32 { kNone = 0, kWaiting = 1, kProven = 2 };

    SessionLimits();

    // One more session of kind; false (nothing counted) when it is full.
    bool Enter(Kind kind);
    // A waiting session that proved itself becomes proven (never refused:
    // it holds a place already).
    void Promote();
    void Leave(Kind kind);
    u32 Count(Kind kind);

    // One more logged-in session of user (names compare without regard to
    // case); false when the account has kMaxPerAccount already.
    bool TakeAccount(const char* user);
    void ReleaseAccount(const char* user);

    // Logs "Remote-Manager[peer]: text" for the first refusal of an
    // interval; the others of the interval are counted, and the count goes
    // with the next line. now in seconds.
    void LogRefusal(const char* peer, const char* text, u32 now);
    // Refusals so far, logged or not.
    u64 GetRefusals();

    // Forgets every count (tests that share one server).
    void Reset();
    u32 GetLoginDeadlineMs() const { return m_loginDeadlineMs; }
    // A shorter deadline for tests (0: kLoginDeadlineMs).
    void SetLoginDeadlineMs(u32 ms) { m_loginDeadlineMs = ms != 0 ? ms : kLoginDeadlineMs; }

private:
    static constexpr u32 kAccounts = kMaxWaiting + kMaxProven;
    static constexpr u32 kNameSize = 208;
    struct Account {
        char name[kNameSize];  // "" free
        u32 count;
    };

    FMutex m_lock;
    u32 m_waiting = 0;
    u32 m_proven = 0;
    Account m_accounts[kAccounts];
    LogThrottle m_refusals{kRefusalLogSeconds};
    u32 m_loginDeadlineMs = kLoginDeadlineMs;
};
