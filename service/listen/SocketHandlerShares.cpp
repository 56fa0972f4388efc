// SocketHandler: the counted services' connections as one pool shared by
// their clients (KeyOfConnection: an address, a local user's uid). One
// address holding thousands of idle connections would otherwise take
// every descriptor of the process: the
// web API's logins, the remote manager's greetings and reading the
// configuration would fail for everyone. A client that logged in to an
// account from its address or uid keeps a reserve in each pool (shared
// proofs): many keys that tie never lock it out.

#include <string.h>
#include <sys/resource.h>

#include "core/winport/ThreadClock.h"
#include "net/client/ClientSocketShare.h"
#include "net/client/ConnectionShareKey.h"
#include "net/socket/FSockAddr.h"
#include "service/listen/SocketHandler.h"
#include "service/log/FZvLogD.h"

namespace {

// Logs a refused connection, at most once per interval of throttle.
void LogRefusal(LogThrottle& throttle, const FSockAddr& peer, const char* where, const char* reason, FairShares& pool,
                const char* held) {
    u32 unlogged = 0;
    if (!throttle.Pass(static_cast<u32>(time32(nullptr)), &unlogged)) return;
    FString_G address = peer.ToString();
    g_zvlogGlobal.Print(LOGT_WARN, "Connection of %s refused%s: %s (%u of %u %s; %u refusal(s) not logged)",
                        address.CStr(), where, reason, pool.Count(), pool.GetCapacity(), held, unlogged);
}

}  // namespace

FairShares& SocketHandler::ConnectionShares() {
    // Never freed: records of sessions still running give their places back
    // whenever they end.
    static FairShares* shares = [] {
        FairShares* pool = new FairShares(4096, 4096);
        pool->SetReason("the limit of connections");
        pool->SetSharedProofs(true);
        return pool;
    }();
    return *shares;
}

FairShares& SocketHandler::WorkerShares() {
    static FairShares* shares = [] {
        FairShares* pool = new FairShares(kDefaultSessionLimit, kDefaultSessionLimit);
        pool->SetReason("the session limit");
        pool->SetSharedProofs(true);
        return pool;
    }();
    return *shares;
}

FairShares& SocketHandler::HeldShares() {
    static FairShares* shares = [] {
        FairShares* pool = new FairShares(kMaxHeldAtLimit, kMaxHeldPerKey);
        pool->SetSharedProofs(true);
        return pool;
    }();
    return *shares;
}

u32 SocketHandler::DescriptorReserve(u64 fileLimit) {
    const u64 quarter = fileLimit / 4;
    return static_cast<u32>(quarter < 64 ? 64 : quarter > 1024 ? 1024 : quarter);
}

void SocketHandler::SizeConnectionShares() {
    rlimit files{};
    u64 limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) limit = files.rlim_cur;
    if (limit > (1u << 24)) limit = 1u << 24;
    const u64 reserve = DescriptorReserve(limit);
    const u64 pool = limit > reserve + 32 ? (limit - reserve) / 2 : 16;
    ConnectionShares().SetLimits(static_cast<u32>(pool), static_cast<u32>(pool));
}

bool SocketHandler::TakeConnectionPlace(AcceptedSession* session) {
    FairShares& shares = ConnectionShares();
    u8 key[FairShares::kKeySize];
    const FSockAddr& peer = session->socket.GetPeer();
    KeyOfConnection(session->socket.GetDescriptor(), key);
    memcpy(session->shareKey, key, sizeof key);
    // Idle upstream connections kept for reuse close before anyone's place
    // gives way; connections whose client has closed already (their
    // sessions have not read that yet) give way before this one is refused.
    ClientSocketShare::MakeRoom(&shares);
    const FairShares::Taken taken = shares.TakeReclaiming(key, &session->share, session->socket.GetDescriptor());
    if (FairShares::IsTaken(taken)) {
        session->shares = &shares;
        return true;
    }
    LogRefusal(m_shareRefusals, peer, "",
               taken == FairShares::Taken::kKeyFull ? "the client holds its share of connections"
                                                    : "every connection is in use",
               shares, "connections in use");
    return false;
}

bool SocketHandler::TakeWorkerOfBusier(AcceptedSession* session) {
    FairShares& workers = WorkerShares();
    // A session that gives way is woken wherever it waits (its wake is
    // asked, its sockets shut down) and ends within moments; at most the
    // limit's worth of them may still be ending beside the limit.
    if (workers.Count() >= 2ull * workers.GetCapacity()) return false;
    if (workers.Take(session->shareKey, &session->worker, session->socket.GetDescriptor()) !=
        FairShares::Taken::kTakenFromBiggest) {
        // Below the busiest client's count, or the pool has room after all
        // (a session ended meanwhile): it waits its turn as any other.
        workers.Give(&session->worker);
        return false;
    }
    session->workers = &workers;
    return true;
}

void SocketHandler::TakeWorkerPlace(AcceptedSession* session) {
    if (session->worker.Held()) return;
    session->workers = &WorkerShares();
    // Started below the limit: the pool has room.
    WorkerShares().Take(session->shareKey, &session->worker, session->socket.GetDescriptor());
}

bool SocketHandler::TakeHeldPlace(AcceptedSession* session) {
    FairShares& held = HeldShares();
    const FairShares::Taken taken = held.Take(session->shareKey, &session->heldPlace, session->socket.GetDescriptor());
    if (FairShares::IsTaken(taken)) {
        session->heldPlaces = &held;
        return true;
    }
    LogRefusal(m_shareRefusals, session->socket.GetPeer(), " at the session limit",
               taken == FairShares::Taken::kKeyFull ? "the client holds its share of waiting connections"
                                                    : "every waiting place is in use",
               held, "waiting");
    return false;
}
