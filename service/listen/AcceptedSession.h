#pragma once
// AcceptedSession: one accepted connection on its way from the listener
// thread to its session. It belongs to the listener thread (which may hold it
// back for a while) until a worker has it, and to the session entry once the
// worker runs it; the entry frees it when the session ends.

#include <atomic>

#include "core/winport/WinTypes.h"
#include "net/client/FairShares.h"
#include "net/socket/FNetwork.h"
#include "service/listen/IdleSessions.h"

struct ClientRecord;

// A connection's place among the connections its listener admits: filled by
// the listener's admission hook, given back by the record's release hook.
struct ConnectionPlace {
    u8 key[16] = {};  // whose place: the client's address, or its user on this host
    u8 stage = 0;     // kNone, kHandshake, kEstablished or kWaiting
    // Its places in the listener's pools shared by the clients (FairShares):
    // one among every connection of the client's side, one among those of
    // its stage. descriptor: shut down when a place gives way.
    i32 descriptor = -1;
    SharePlace connection;
    SharePlace handshake;
    SharePlace waiting;
    static constexpr u8 kNone = 0;
    static constexpr u8 kHandshake = 1;
    static constexpr u8 kEstablished = 2;
    static constexpr u8 kWaiting = 3;  // told to wait for a place
};

// A place a session holds for descriptors it opens after its accept
// (SessionDescriptors.h); the place comes first, so the pool's giveWay
// hook finds the session from it.
struct SessionDescriptorPlace {
    SharePlace place;
    AcceptedSession* session = nullptr;
};

struct AcceptedSession {
    // The client's record in the listener thread's client table (counted
    // services only), else null. Handed back with SocketHandler::PostSessionExit.
    ClientRecord* clientRecord = nullptr;
    FNetwork socket;
    // Copied from the listener's entry block.
    void (*session)(AcceptedSession* session) = nullptr;
    u8 counted = 0;
    u8 tls = 0;
    // Parked by the listener before its first bytes: not started, not
    // counted; readable, it is routed as a new session, else it is closed.
    u8 awaitingFirstBytes = 0;
    // Copied from the listener's entry: the header test of a client-first
    // service that reads its request header in the listener, and the most
    // bytes it collects (ListenerEntry::headerLimit).
    bool (*headerReady)(const u8* bytes, u32 count) = nullptr;
    u32 headerLimit = 0;
    // Copied from the listener's entry (ListenerEntry::redirectedSilenceMs);
    // silenceWaited: a redirected connection stayed silent that long in the
    // listener before it was routed.
    u32 redirectedSilenceMs = 0;
    u8 silenceWaited = 0;
    // What the listener read while the session waited for a complete
    // header (earlyCapacity bytes, earlyCount used; GrowEarlyBytes and
    // SetEarlyBytes make it, DropEarlyBytes frees it); the session's reader
    // takes it (TakeEarlyBytes) before it reads the socket itself.
    u8* early = nullptr;
    u32 earlyCount = 0;
    u32 earlyCapacity = 0;
    // How far the listener's header test has looked: the bytes tested, and
    // the end of the first line (0 while it has none).
    u32 earlyTested = 0;
    u32 earlyLineEnd = 0;
    // Parked with early bytes: its place in the listener's lists of such
    // records by the size of their early bytes (collectClass 0: in none).
    AcceptedSession* collectPrevious = nullptr;
    AcceptedSession* collectNext = nullptr;
    u8 collectClass = 0;
    // The next record held back by the listener thread, or waiting for its
    // admission (a record is in one of those lists at most).
    AcceptedSession* heldNext = nullptr;

    // Copied from the listener's entry: decides before the record is routed
    // (ListenerEntry::admit); cleared once it has served or refused it.
    Admission (*admit)(AcceptedSession* session) = nullptr;
    // When admit told it to wait: the tick (ms) its wait ends.
    u64 admitDeadline = 0;
    u32 admitWaitMs = 0;  // copied from the listener's entry
    // Set by the admission hook: gives the place back when the record is
    // freed, whichever way the connection ends.
    void (*release)(AcceptedSession* session) = nullptr;
    ConnectionPlace place;
    // Set by the admission hook for a peer proven to be this host's root or
    // the service's own user: its session takes a worker even when the pool
    // is at its cap, so no other client's connections can keep the
    // administrator waiting for one.
    u8 reserved = 0;

    // Parking an idle keep-alive connection between requests: instead of
    // waiting on its worker, an entry sets resume, parkedState (its own
    // objects) and idleDeadline (tick ms), asks SocketHandler::RequestPark
    // and returns; the session job then parks the record in the listener's
    // wait set and gives the worker back. When the client sends again, the
    // deadline passes or the service stops, a worker calls resume with the
    // reason (SocketHandler::IdleWake); resume may ask to park again.
    void (*resume)(AcceptedSession* session, u32 reason) = nullptr;
    void* parkedState = nullptr;
    u8 parked = 0;
    u8 wakeReason = 0;
    // The descriptor's one-shot entry in the listener's set was reported (it
    // stays there, disarmed).
    u8 reported = 0;
    u64 idleDeadline = 0;
    // The session's entry among the idle ones while it is listed there
    // (set by the session before it parks), else null.
    IdleSessions::Entry* idleEntry = nullptr;
    // A counted session parked while its next request header waits in the
    // listener for its rest: it gave its running-session place (and its
    // worker place) back, as a new connection's half header holds none,
    // and takes them again through the session limit when the header is
    // whole.
    u8 placeGivenBack = 0;
    AcceptedSession* idlePrevious = nullptr;
    AcceptedSession* idleNext = nullptr;

    // The connection's place in its client's share of the listener's
    // connections (counted services), given back when the record is freed,
    // before its socket closes.
    SharePlace share;
    FairShares* shares = nullptr;
    // The client's key in the counted services' pools (KeyOfConnection).
    u8 shareKey[FairShares::kKeySize] = {};
    // Its place among the running counted sessions (from its start, or from
    // when a busier client's session gave way for it, until the record is
    // freed), and among the records held back at the session limit while
    // it is held there; both pools are shared by the clients.
    // Places in the same pool for descriptors the session opens after its
    // accept (TakeSessionDescriptors), given back with share.
    static constexpr u32 kExtraPlaces = 4;
    SessionDescriptorPlace extraShare[kExtraPlaces];
    SharePlace worker;
    FairShares* workers = nullptr;
    SharePlace heldPlace;
    FairShares* heldPlaces = nullptr;

    AcceptedSession() = default;
    ~AcceptedSession() {
        if (release != nullptr) release(this);
        GiveConnectionPlaces();
        DropEarlyBytes();
    }
    AcceptedSession(const AcceptedSession&) = delete;
    AcceptedSession& operator=(const AcceptedSession&) = delete;

    // Gives back every place that names the client socket: share, the
    // extra places, the worker and the held place. Before the socket
    // closes: a place that gives way has its socket shut down, and the
    // closed number is the next accepted connection's at once.
    void GiveConnectionPlaces() {
        if (workers != nullptr) workers->Give(&worker);
        if (heldPlaces != nullptr) heldPlaces->Give(&heldPlace);
        if (shares == nullptr) return;
        // Only the session takes and gives its extra places: no lock is
        // needed to see that one is held.
        for (SessionDescriptorPlace& extra : extraShare)
            if (extra.place.Held()) shares->Give(&extra.place);
        shares->Give(&share);
        shares = nullptr;
    }
    // Makes room for capacity early bytes (more than earlyCapacity), keeping
    // those there; false, with nothing changed, when no memory is left.
    bool GrowEarlyBytes(u32 capacity);
    // Forgets the early bytes (after the reader took them).
    void DropEarlyBytes();
    // The bytes that early bytes of every record of the process hold now.
    static u64 EarlyBytesHeld() { return s_earlyBytesHeld.load(std::memory_order_relaxed); }

private:
    static inline std::atomic<u64> s_earlyBytesHeld{0};
};
