#pragma once
// ClientSocketShare: the sockets a counted session opens after its accept
// (upstream connections, tunnels, FTP data listeners and connections,
// datagram sockets) count against its client's share of the listener's
// connection pool, as the client's own connection does. The pool is sized
// from the open-files limit with a reserve kept back for the administrator's
// ports and for reading the configuration; a client whose sessions open
// sockets of their own would otherwise eat that reserve (many tunnels,
// keep-alive upstreams, idle pooled FTP clients that outlive the session).
// - The thread that runs a counted session installs its share (Install);
//   FNetwork books a place under the share's key before it opens a socket
//   on that thread and gives it back when the socket closes, whichever
//   thread closes it: a socket kept after its session (a pooled upstream
//   client) stays charged to the client that made it.
// - Each place stands for two descriptors, as the connection's own place
//   does: the socket and one it may bring along (a wait set, a spool file).
// - When the pool is full the biggest holder gives way first (its oldest
//   place's socket is shut down); a client among the biggest is refused.
// - Idle upstream connections kept for reuse are the cheapest to give
//   back: when the pool is full, they are closed (the idle reclaimer, set by
//   their keeper) before anyone's active place gives way or a newcomer is
//   refused (MakeRoom).
// A thread without a share (the listener, the web API's and the remote
// manager's sessions, maintenance) opens sockets uncharged.

#include "core/winport/WinTypes.h"
#include "net/client/FairShares.h"

struct ClientSocketShare {
    FairShares* pool = nullptr;
    u8 key[FairShares::kKeySize] = {};

    ClientSocketShare() = default;
    // Uninstalls itself from the calling thread when it is installed there.
    ~ClientSocketShare();
    ClientSocketShare(const ClientSocketShare&) = delete;
    ClientSocketShare& operator=(const ClientSocketShare&) = delete;

    // The share of the calling thread's session; null when none.
    static ClientSocketShare* Current();
    // Makes share the calling thread's (null: none); returns the one before.
    // The caller keeps share alive while it is installed.
    static ClientSocketShare* Install(ClientSocketShare* share);

    // Takes place (which holds none) under the calling thread's share before
    // a socket opens: true when taken or when the thread has no share; false
    // when the pool refuses it. Places whose peer has closed give way before
    // a refusal. The place names no socket yet (FairShares::Rebind).
    static bool TakeForSocket(SharePlace* place);
    // A place held in the calling thread's share's pool, for socket (a kept
    // connection the session takes over), moves to the share's key
    // (FairShares::Retake): true when taken; false when refused, the place
    // then holding none. False too, the place untouched, when the thread
    // has no share or the place is of another pool.
    static bool MoveToCurrentShare(SharePlace* place, i32 socket);
    // While pool is full, closes idle kept connections (at most a handful),
    // as long as each closing gives a place back. Cheap when the pool has
    // room: two counters are read.
    static void MakeRoom(FairShares* pool);
    // The reclaimer: closes up to count idle connections kept for reuse,
    // oldest first, and returns how many it closed; it takes no lock of a
    // pool. Set(null, ...) with the same context removes it; a removal waits
    // for a reclaim in progress.
    using IdleReclaimer = u32 (*)(void* context, u32 count);
    static void SetIdleReclaimer(IdleReclaimer reclaim, void* context);

    // "the client holds its share of the proxy's connections"
    static const char* RefusedText() { return "the client holds its share of the proxy's connections"; }
};
