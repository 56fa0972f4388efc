#pragma once
// FairShares: one pool of places (connections, sessions, logins in
// progress) shared by client keys, so that one or two clients never take
// what every other client needs.
// - A key is 16 bytes: a host's address (an IPv6 host by its /64 network,
//   KeyOfAddress), or the user a local client proved (KeyOfUser).
// - A key holds at most its share of the pool's places; one more is
//   refused.
// - When the pool is full the key that holds the most gives way first: the
//   oldest place of the biggest holder is asked to end and the newcomer
//   takes a place at once. A newcomer whose key would then hold as many as
//   the biggest holder is refused instead, so holders at the top cannot
//   push each other out in turn.
// - A place asked to end has its socket shut down (which wakes whatever
//   waits on it; its owner sees the connection end) or, without a socket,
//   its giveWay hook called; with neither (a place that ends soon by
//   itself, a login in progress) it is only marked. A place that names the
//   wake of the session holding it (SetWake) has that session asked to end
//   as well, for the pool's reason (SetReason): it is woken wherever it
//   waits, not only at its next read of its client. It counts against the
//   pool until its owner gives it back, no longer against its key when the
//   next one to give way is chosen.
// - A key that proved an account (Prove: a successful login from it) keeps
//   a reserve over keys that never did: when the pool is full and the
//   biggest holders tie with it, a newcomer of a proven key still starts
//   (within its share), and the oldest place of the biggest unproven key
//   gives way; a proven key's places never give way to an unproven
//   newcomer. Keys that flood without ever logging in thus cannot
//   lock out an administrator who has logged in from another address
//   before, however many of them tie. The proven keys are remembered up to
//   kMaxProvenKeys, then forgotten all at once. Pools that share proofs
//   (SetSharedProofs) know every key proven in any of them: a login over
//   one service keeps the address's reserve in the others.
// - Pools of sessions that log in may drop newcomers under pressure
//   (SetPressureDrop, as sshd's MaxStartups start:rate:full with full the
//   capacity): once start places are in use, a newcomer of a key that never
//   proved an account and holds about as many as the biggest holder (one
//   that would be refused at a full pool) is dropped at random, rate
//   percent of them at start rising to all at the capacity. Many keys that
//   tie thus leave room below the limit that a proven key, or a key that
//   holds less, takes without anyone giving way, and every tied newcomer
//   has the same chance as any other instead of the fastest taking every
//   place that comes free. Proven keys are never dropped. The random
//   source is replaceable (SetRandom).
// - A place whose peer has closed its end already (its session has not
//   read that yet) is no holder worth keeping: before a newcomer is
//   refused, such places give way (TakeReclaiming), so a client that
//   closes and connects again at once is never refused for its own
//   finished connection.
// The biggest holder is found in constant time: keys sit in lists by the
// count of places they hold.
// Owners give a place back before they close its socket: the table shuts
// sockets down under its lock, and a closed descriptor's number may name
// another connection already. Thread-safe.

#include <atomic>

#include "core/containers/CMyHashTable.h"
#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"

class FSockAddr;
class FairShares;
class SessionWake;

// One place in a pool, owned by whoever holds it (a connection's record).
struct SharePlace {
    SharePlace* prev = nullptr;
    SharePlace* next = nullptr;
    void* holder = nullptr;  // null: holds no place
    // Shut down when the place is to give way (-1: none, giveWay is called).
    i32 socket = -1;
    // Called under the table's lock when the place is to give way and has
    // no socket: it must neither block nor call the table.
    void (*giveWay)(SharePlace* place) = nullptr;
    // Asked to end when the place gives way (FairShares::SetWake).
    SessionWake* wake = nullptr;
    // The pool it holds a place of (null: none); read by its owner.
    FairShares* pool = nullptr;
    bool yielding = false;  // asked to give way, not given back yet
    bool Held() const { return holder != nullptr; }

    SharePlace() = default;
    // The table links the place itself, which never moves: a copy (of a
    // record that holds one) holds no place, and assigning leaves the
    // target as it was.
    SharePlace(const SharePlace&) {}
    SharePlace& operator=(const SharePlace&) { return *this; }
};

class FairShares {
public:
    static constexpr u32 kKeySize = 16;

    // A pool of capacity places, at most perKey of them for one key
    // (clamped to 1 .. capacity).
    FairShares(u32 capacity, u32 perKey);
    ~FairShares();
    FairShares(const FairShares&) = delete;
    FairShares& operator=(const FairShares&) = delete;

    // Changes the limits; places held beyond them stay until given back.
    void SetLimits(u32 capacity, u32 perKey);
    u32 GetCapacity();
    u32 GetPerKey();

    enum class Taken { kTaken, kTakenFromBiggest, kKeyFull, kPoolFull, kDropped };
    // Takes a place of key into place (which holds none): kTaken, or
    // kTakenFromBiggest when the biggest holder's oldest place was asked to
    // give way for it; kKeyFull (the key holds its share) and kPoolFull
    // (full, and the key is among the biggest holders) and kDropped (dropped
    // at random under pressure, SetPressureDrop) take nothing. socket
    // is shut down when the place is to give way in turn.
    // newcomer false: a connection admitted already (one that waited for
    // this pool) is never dropped under pressure.
    Taken Take(const u8* key, SharePlace* place, i32 socket = -1, bool newcomer = true);
    static bool IsTaken(Taken taken) { return taken == Taken::kTaken || taken == Taken::kTakenFromBiggest; }
    // Take; when it would refuse, the places whose peer has closed give
    // way first (YieldClosed) and the newcomer asks again (not after a
    // drop: that is final).
    Taken TakeReclaiming(const u8* key, SharePlace* place, i32 socket);
    // Places with a socket whose peer has closed or reset the connection
    // give way; their number. The sockets of active places are watched by
    // the kernel (an epoll set), so a call costs the closes it finds, not
    // the places held: a flood of refusals against a full pool stays cheap.
    u32 YieldClosed();
    // Gives place back (nothing when it holds none).
    void Give(SharePlace* place);
    // Give, then Take(key, place, socket), under one lock: a place held by
    // another key (a kept connection taken over) moves to key as its
    // newest. The kernel's watch of the socket stays as it is when the
    // place already names it. On a refusal the place holds none.
    Taken Retake(const u8* key, SharePlace* place, i32 socket);
    // The session wake asked to end when place gives way from now on (null:
    // none); the caller keeps wake alive until it gives the place back or
    // names another. Asks it at once when the place is giving way already.
    // Nothing for a place that holds none; a place taken names no wake.
    void SetWake(SharePlace* place, SessionWake* wake);
    // Why a session whose place gives way ends (a constant text, not
    // copied), told to its wake: "a limit" by default.
    void SetReason(const char* reason);
    // The socket shut down when place gives way is socket from now on (its
    // owner moved the connection to another descriptor, before it closes
    // the first); nothing when place holds none. A place asked to give way
    // already has socket shut down at once.
    void Rebind(SharePlace* place, i32 socket);

    // key proved an account (a successful login from it): from now on its
    // newcomers take a place of an unproven key at a full pool.
    static constexpr u32 kMaxProvenKeys = 4096;
    void Prove(const u8* key);
    bool IsProven(const u8* key);
    // A pool that shares proofs (off by default) also reads, and adds to,
    // the proofs of the process: an account proven from a key over one
    // service (a web API login) keeps that key's reserve in every pool
    // that shares them (the mail relay's sessions, the listener's).
    void SetSharedProofs(bool shared);
    // key proved an account: the pools that share proofs keep its reserve.
    static void ProveShared(const u8* key);

    // Under pressure (start places or more in use), unproven newcomers that
    // tie with the biggest holder are dropped at random: ratePercent of them
    // at start, rising linearly to all at the capacity. start 0 (the
    // default) or at the capacity: none are dropped.
    void SetPressureDrop(u32 start, u32 ratePercent);
    // The random source of the drops: a uniform 32-bit number per call
    // (context passed through). Null: the pool's own generator, seeded from
    // the kernel.
    using RandomSource = u32 (*)(void* context);
    void SetRandom(RandomSource source, void* context);
    // Newcomers dropped so far.
    u64 GetDropped();

    // Whether every place is taken (those giving way not counted): a
    // newcomer would make the biggest holder give way, or be refused. Reads
    // two counters, no lock: the answer may be a moment old.
    bool Full() const { return m_active.load(std::memory_order_relaxed) >= m_capacity.load(std::memory_order_relaxed); }
    // Places held (those giving way included), and those of key.
    u32 Count();
    u32 CountOf(const u8* key);
    // Places asked to give way so far.
    u64 GetYielded();

    // The key of a client's address: an IPv4 host, or an IPv6 host's /64.
    static void KeyOfAddress(const FSockAddr& address, u8* key);
    static void KeyOfIPv4(u32 address, u8* key);
    // The key of a user of this host (a uid its socket proved).
    static void KeyOfUser(u32 uid, u8* key);

private:
    struct Holder {
        u8 key[kKeySize];
        u32 active = 0;  // places not giving way: its rank
        u32 total = 0;   // every place it holds
        Holder* rankPrev = nullptr;
        Holder* rankNext = nullptr;
        SharePlace* oldest = nullptr;  // its active places, oldest first
        SharePlace* newest = nullptr;
    };

    // Under m_lock: moves holder between the rank lists.
    void Unrank(Holder* holder);
    void Rank(Holder* holder);
    void GrowRanks(u32 size);
    // Under m_lock: the holder whose oldest place is to give way for a
    // newcomer of key that holds has at a full pool (null: the newcomer is
    // refused). Without proven keys, the biggest when it holds at least two
    // more than the newcomer. A proven newcomer's: the biggest unproven
    // key, else that biggest. An unproven newcomer's: the biggest unproven
    // key holding at least two more.
    Holder* GiverFor(const u8* key, u32 has);
    // Under m_lock: whether an unproven newcomer of key, which holds has,
    // is dropped at random under pressure.
    bool DropUnderPressure(const u8* key, u32 has);
    u32 NextRandom();
    // Under m_lock: key proved an account (in this pool, or in the process
    // when the pool shares proofs); some key did.
    bool IsProvenLocked(const u8* key);
    bool AnyProvenLocked();
    // Under m_lock: the biggest holder of at least least places that never
    // proved an account; null when there is none.
    Holder* BiggestUnproven(u32 least);
    // Under m_lock: Take and Give; watch / unwatch false leaves the
    // kernel's watch of the socket as it is.
    Taken TakeLocked(const u8* key, SharePlace* place, i32 socket, bool watch, bool newcomer = true);
    void GiveLocked(SharePlace* place, bool unwatch);
    void Detach(Holder* holder, SharePlace* place, bool unwatch = true);
    // Under m_lock: place gives way (its socket shut down, else giveWay).
    void Yield(Holder* holder, SharePlace* place);
    // Under m_lock: the kernel reports (or stops reporting) the close of an
    // active place's socket.
    void Watch(SharePlace* place);
    void Unwatch(SharePlace* place);
    void UnwatchSocket(SharePlace* place, i32 fd);
    bool IsWatched(const SharePlace* place, i32 fd) const;

    FMutex m_lock;
    CMyHashTable m_holders;  // key -> Holder*
    CMyHashTable m_proven;   // keys that proved an account (no value)
    bool m_sharedProofs = false;
    // Written under m_lock; Full reads them without it.
    std::atomic<u32> m_capacity;
    u32 m_perKey;
    std::atomic<u32> m_active{0};  // places not giving way
    u32 m_total = 0;
    u64 m_yielded = 0;
    u32 m_dropStart = 0;  // 0: no drops
    u32 m_dropRate = 0;   // percent at m_dropStart
    u64 m_dropped = 0;
    RandomSource m_random = nullptr;
    void* m_randomContext = nullptr;
    u64 m_randomState;  // the own generator's (xorshift64*)
    const char* m_reason = "a limit";
    // Holders by their active count (index), and the highest non-empty one.
    Holder** m_ranks = nullptr;
    u32 m_rankSize = 0;
    u32 m_top = 0;
    // The watched sockets: an epoll set (made at the first one, -1 before)
    // and the place of each by descriptor (m_watchedSize entries), with the
    // number of its registration. A report carries descriptor and number:
    // one of an earlier registration of that descriptor (a socket closed
    // unwatched while another descriptor still refers to it) names no place
    // and is dropped.
    struct Watched {
        SharePlace* place;
        u32 registration;
    };
    i32 m_watchFd = -1;
    Watched* m_watched = nullptr;
    u32 m_watchedSize = 0;
    u32 m_registrations = 0;
};
