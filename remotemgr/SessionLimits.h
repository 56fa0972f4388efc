#pragma once
// SessionLimits: how many remote-manager sessions may run at once, so that
// no peer can take every session away from the administrators.
// - A session of a peer that proved nothing yet (a loopback peer of another
//   user, a remote peer before LOGIN, a cluster member before CLUSTERAUTH)
//   is "waiting": few of them run at once and each must log in within
//   kLoginDeadlineMs, however it paces its lines. The waiting places are
//   shared by the peers (FairShares: a remote peer by its address, a local
//   one by the user its socket proved): one peer holds at most
//   kMaxWaitingPerKey, and when every place is taken the peer that holds
//   the most gives way first (its oldest session's connection is shut
//   down). Under pressure (half the places in use), a newcomer of a peer
//   that never logged in and ties with the biggest holder is dropped at
//   random (FairShares::SetPressureDrop, kDropRatePercent at half, all at
//   the limit): many tied peers leave room that a peer which logged in
//   before takes at once.
// - Every other session (the service's own web API, root's tools, a cluster
//   member, a logged-in user) is "proven", with a limit of its own.
// - One account holds at most kMaxPerAccount logged-in sessions.
// A refusal is answered "421" with its reason; refusals are logged once per
// kRefusalLogSeconds with the number of those not logged.
// Thread-safe.

#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"
#include "net/client/FairShares.h"
#include "service/log/LogThrottle.h"

class SessionLimits {
public:
    static constexpr u32 kMaxWaiting = 16;
    static constexpr u32 kMaxWaitingPerKey = 4;
    static constexpr u32 kMaxProven = 64;
    static constexpr u32 kMaxPerAccount = 8;
    static constexpr u32 kLoginDeadlineMs = 30000;
    static constexpr u32 kRefusalLogSeconds = 60;
    static constexpr u32 kBusyStatus = 421;
    static constexpr u32 kDropRatePercent = 30;

    enum Kind : u32 { kNone = 0, kWaiting = 1, kProven = 2 };

    SessionLimits();

    // One more proven session; false (nothing counted) when they are full.
    bool Enter(Kind kind);
    // One more waiting session of the peer key (FairShares), its place in
    // place; socket is shut down when it is to give way. False (nothing
    // counted) when the peer has its share or every place is taken by
    // peers with no more than it.
    // Waiting sessions whose peer has closed already give way before one is
    // refused. dropped (optional) is set when the refusal was a drop under
    // pressure.
    bool EnterWaiting(const u8* key, SharePlace* place, i32 socket, bool* dropped = nullptr);
    // The log text of a waiting session refused by EnterWaiting.
    static const char* WaitingRefusalText(bool dropped);
    // The random source of drops under pressure (tests).
    void SetRandom(FairShares::RandomSource source, void* context) { m_waiting.SetRandom(source, context); }
    // The waiting place's session moved to socket (FairShares::Rebind).
    void RebindWaiting(SharePlace* place, i32 socket) { m_waiting.Rebind(place, socket); }
    // A waiting session that proved itself becomes proven (never refused:
    // it holds a place already); its waiting place is given back.
    void Promote(SharePlace* place);
    // The peer key logged in to an account: it keeps a reserve of waiting
    // places over keys that never did (FairShares::Prove).
    void Prove(const u8* key) { m_waiting.Prove(key); }
    // The waiting places read and add to the proofs of the process
    // (FairShares::SetSharedProofs): the service's own limits do.
    void ShareProofs() { m_waiting.SetSharedProofs(true); }
    // The end of a session of kind (a waiting one gives place back, before
    // its socket closes).
    void Leave(Kind kind, SharePlace* place = nullptr);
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
    FairShares m_waiting{kMaxWaiting, kMaxWaitingPerKey};
    u32 m_proven = 0;
    Account m_accounts[kAccounts];
    LogThrottle m_refusals{kRefusalLogSeconds};
    u32 m_loginDeadlineMs = kLoginDeadlineMs;
};
