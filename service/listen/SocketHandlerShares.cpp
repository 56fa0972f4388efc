// SocketHandler: the counted services' connections as one pool shared by
// their clients (KeyOfConnection: an address, a local user's uid). One
// address holding thousands of idle connections would otherwise take
// every descriptor of the process: the
// web API's logins, the remote manager's greetings and reading the
// configuration would fail for everyone.

#include <sys/resource.h>

#include "core/winport/ThreadClock.h"
#include "net/client/ConnectionShareKey.h"
#include "net/socket/FSockAddr.h"
#include "service/listen/SocketHandler.h"
#include "service/log/FZvLogD.h"

FairShares& SocketHandler::ConnectionShares() {
    // Never freed: records of sessions still running give their places back
    // whenever they end.
    static FairShares* shares = new FairShares(4096, 4096);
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
    // Connections whose client has closed already (their sessions have not
    // read that yet) give way before this one is refused.
    const FairShares::Taken taken = shares.TakeReclaiming(key, &session->share, session->socket.GetDescriptor());
    if (FairShares::IsTaken(taken)) {
        session->shares = &shares;
        return true;
    }
    u32 unlogged = 0;
    if (m_shareRefusals.Pass(static_cast<u32>(time32(nullptr)), &unlogged)) {
        FString_G address = peer.ToString();
        g_zvlogGlobal.Print(LOGT_WARN,
                            "Connection of %s refused: %s (%u of %u connections in use; %u refusal(s) not logged)",
                            address.CStr(),
                            taken == FairShares::Taken::kKeyFull ? "the client holds its share of connections"
                                                                 : "every connection is in use",
                            shares.Count(), shares.GetCapacity(), unlogged);
    }
    return false;
}
