#pragma once
// ApiConnectionLimits: the connections of the web API listener, so that
// no host's idle, trickling or half-finished connections can take every
// descriptor, every worker or the administrator's place.
// - A connection is keyed by its client: a host on the network by its
//   address (an IPv6 one by its /64 network), a peer on this host by the
//   user its socket belongs to (every local user has all of 127.0.0.0/8 to
//   pick addresses from, so the address tells nothing there); a local peer
//   whose socket proves nothing shares one key with all such.
// - Every pool below is shared by the keys (FairShares): a key holds a
//   bounded share of it, and when it is full the key that holds the most
//   gives way first (its oldest connection is shut down), so one or two
//   clients never take what every other client needs.
// - Unfinished TLS handshakes have a small share of their own: at most
//   kMaxHandshakes of other hosts, kMaxLocalHandshakes of this host's, and
//   kMaxHandshakesPerKey of one key. Only they count against the key's
//   handshake limit; a finished handshake moves to the places of finished
//   ones (at most kMaxPerKey of one key).
// - A connection that finds its key's handshake share, or its side's
//   (this host's or the network's), taken waits for a place on the
//   listener thread, holding no worker, rather than being closed. A
//   browser opens six connections at once and more when it drops some (a
//   certificate it does not trust yet), and each dropped one holds its
//   place until a worker sees it fail, which on a busy host takes a while:
//   its page must not lose scripts to resets. A place that comes free goes
//   to the key's waiting connections, oldest first, before its new ones. The waiting ones have shares of their own, as the
//   handshakes do (kMaxWaiting of other hosts, kMaxLocalWaiting of this
//   host's, kMaxWaitingPerKey of one key), and wait kMaxWaitMs at most;
//   past either, a connection is closed.
// - Other hosts never take the last kLocalReserve of kMaxConnections: they
//   stay for this host's administrators (connections that gave way count
//   apart until they end). One other host holds at most
//   kMaxRemotePerKey of the rest.
// - Logins in progress of clients other than this host's root and the
//   service's user are at most kMaxOutsideLogins, kMaxLoginsPerKey of one
//   key: each holds one of the remote manager's sessions of the service's
//   own users while a refused login is held back, and the administrators
//   need those too. A login that gives way goes on; it only no longer
//   counts against its key when the next to give way is chosen.
// - Under pressure (half of a pool's places in use), newcomers of keys that
//   never logged in and tie with the biggest holder are dropped at random
//   (FairShares::SetPressureDrop, kDropRatePercent at half, all at the
//   limit), as sshd drops unauthenticated connections: many tied keys
//   leave room that an administrator who logged in before takes at once.
//   This host's root and the service's user count as logged in: their
//   sockets prove them.
// Connections are admitted on the listener thread, before they take a
// worker; a refused one is closed at once, before its TLS handshake.
// Refusals are logged once a minute with their count. Thread-safe.

#include "core/strings/FString.h"
#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"
#include "net/client/FairShares.h"
#include "net/socket/FNetwork.h"
#include "service/log/LogThrottle.h"
#include "webproxy/GatewayPagesWebApi.h"

class FSockAddr;
struct LocalPeerOwner;

class ApiConnectionLimits {
public:
    static constexpr u32 kMaxConnections = 512;
    static constexpr u32 kLocalReserve = 64;
    // Each unfinished handshake holds a worker of the service (64 by
    // default) until its deadline: their share stays well below that, so
    // the administrator's requests and the remote-manager sessions of
    // logins always find one.
    static constexpr u32 kMaxHandshakes = 16;
    // Two local keys at their share still leave this host's other users
    // (root's browser) places of their own.
    static constexpr u32 kMaxLocalHandshakes = 24;
    // A browser opens up to six connections to a host at once.
    static constexpr u32 kMaxHandshakesPerKey = 8;
    static constexpr u32 kMaxPerKey = 32;
    // Waiting connections hold a descriptor each, no worker: a key may have
    // twice its handshakes waiting, and two local keys at their share
    // leave root's browser as many.
    static constexpr u32 kMaxWaiting = 32;
    static constexpr u32 kMaxLocalWaiting = 48;
    static constexpr u32 kMaxWaitingPerKey = 16;
    // Twice a handshake's own deadline: by then the key's handshakes ahead
    // of the connection have finished or failed.
    static constexpr u32 kMaxWaitMs = 10000;
    // Well below SessionLimits::kMaxProven, which the web API's logged-in
    // sessions and this host's administrators share with these logins.
    static constexpr u32 kMaxOutsideLogins = 16;
    static constexpr u32 kMaxLoginsPerKey = 4;
    // A host's finished connections, its handshakes and its waiting ones.
    static constexpr u32 kMaxRemotePerKey = kMaxPerKey + kMaxHandshakesPerKey + kMaxWaitingPerKey;
    static constexpr u32 kDropRatePercent = 30;

    ApiConnectionLimits();

    // One more connection of client (its peer proven by the kernel's socket
    // table when it is on this host): kServe with a handshake place, kWait
    // with a waiting place (place->stage kWaiting), kRefuse with nothing
    // counted. Asked again for a waiting place, it is Readmit.
    Admission Admit(const FNetwork& client, WebApiPlace* place);
    // The same with the peer's address and, for a peer on this host, what
    // its socket proved (null: a host on the network).
    // descriptor: the connection's socket, shut down when its place gives
    // way (-1: none).
    Admission Admit(const FSockAddr& client, const LocalPeerOwner* localOwner, WebApiPlace* place,
                    i32 descriptor = -1);
    // A waiting place asked again: kServe when a handshake place is free
    // for it now (it moves there), else kWait. kRefuse for a place that
    // is not waiting.
    Admission Readmit(WebApiPlace* place);
    // Some connection waits for a handshake place.
    bool HasWaiting();
    // place's handshake completed; false (its place given back) when its
    // key has kMaxPerKey finished ones already.
    bool HandshakeDone(WebApiPlace* place);
    // The end of place's connection.
    void Ended(WebApiPlace* place);

    u32 Count();
    u32 CountHandshakes();
    u32 CountWaiting();

    // A login of place's client begins: false when the client is not this
    // host's root or the service's user and kMaxOutsideLogins of such are
    // in progress (the login is refused at once). True: EndLogin(place)
    // when it is over.
    // login: the login's place among the logins in progress.
    bool BeginLogin(const WebApiPlace& place, SharePlace* login);
    void EndLogin(SharePlace* login);
    // place's client logged in: its key keeps a reserve over keys that
    // never did in every pool (FairShares::Prove).
    void Prove(const WebApiPlace& place);
    // Every pool: the random source of drops under pressure (tests).
    void SetRandom(FairShares::RandomSource source, void* context);
    // Every pool reads and adds to the proofs of the process
    // (FairShares::SetSharedProofs): the service's own limits do.
    void ShareProofs();

    // place's client is this host's root or the service's own user, as its
    // socket proved when it was admitted.
    static bool IsServiceUserPlace(const WebApiPlace& place);
    // What place's client proved for the failed-login throttle: "" for a
    // host on the network or the service's own user (root or the
    // service's), "uid <n>" for another user of this host, "unproven" for a
    // local peer whose socket proved nothing.
    static void PeerProofWords(const WebApiPlace& place, FString& out);
    u64 GetRefusals() { return m_refusals.GetEvents(); }

private:
    struct Entry {
        u8 key[16];
        u32 handshakes;
        u32 established;
        u32 waiting; // all 0: free
        bool InUse() const { return handshakes != 0 || established != 0 || waiting != 0; }
    };
    static void MakeKey(const FSockAddr& client, const LocalPeerOwner* localOwner, u8* key);
    static bool IsLocalKey(const u8* key) { return key[15] == 'L'; }
    Entry* Find(const u8* key);
    Entry* FindOrAdd(const u8* key);
    // Under m_lock: place takes a handshake place, or a waiting place, of
    // its side's pool; false when it gets none.
    // dropped is set when the pool dropped it under pressure; a waiting
    // place asked again (not a newcomer) is never dropped.
    bool TakeHandshake(WebApiPlace* place, bool local, bool* dropped = nullptr, bool newcomer = true);
    bool TakeWaiting(WebApiPlace* place, bool local, bool* dropped);
    // Every pool: key keeps the reserve of an account proven from it.
    void ProveKey(const u8* key);

    // Under m_lock: gives back every place of place's pools.
    void GiveShares(WebApiPlace* place);
    // dropped: the last pool asked dropped it under pressure (said so).
    void Refused(const FSockAddr& client, const char* reason, bool dropped = false);

    FMutex m_lock;
    u32 m_total = 0;
    u32 m_remote = 0; // of other hosts, in any stage
    u32 m_remoteHandshakes = 0;
    u32 m_localHandshakes = 0;
    u32 m_remoteWaiting = 0;
    u32 m_localWaiting = 0;
    // Other hosts' connections that gave way count until they end: room
    // for them beyond kMaxConnections.
    static constexpr u32 kMaxEntries = 2 * kMaxConnections;
    Entry m_entries[kMaxEntries];
    // The pools shared by the keys: other hosts' connections; handshakes
    // and waiting connections of other hosts [0] and of this host [1];
    // logins in progress.
    FairShares m_remoteConnections{kMaxConnections - kLocalReserve, kMaxRemotePerKey};
    FairShares m_handshakeShares[2] = {{kMaxHandshakes, kMaxHandshakesPerKey},
                                       {kMaxLocalHandshakes, kMaxHandshakesPerKey}};
    FairShares m_waitingShares[2] = {{kMaxWaiting, kMaxWaitingPerKey}, {kMaxLocalWaiting, kMaxWaitingPerKey}};
    FairShares m_logins{kMaxOutsideLogins, kMaxLoginsPerKey};
    LogThrottle m_refusals{60};
};

// The web API listener's limits of the process.
ApiConnectionLimits& TheApiConnectionLimits();
