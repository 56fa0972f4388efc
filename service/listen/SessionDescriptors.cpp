#include "service/listen/SessionDescriptors.h"

#include <stddef.h>
#include <sys/socket.h>

#include "service/listen/AcceptedSession.h"

namespace {

// Called under the pool's lock when an extra place is to give way: the
// session's client socket is shut down, which ends the session (it gives
// every place back before the socket closes, so the descriptor is still
// its own here).
void ShutDownSession(SharePlace* place) {
    const SessionDescriptorPlace* extra = reinterpret_cast<const SessionDescriptorPlace*>(place);
    shutdown(extra->session->socket.GetDescriptor(), SHUT_RDWR);
}

}  // namespace

bool TakeSessionDescriptors(AcceptedSession* session, u32 count) {
    FairShares* shares = session->shares;
    if (shares == nullptr || !session->share.Held()) return true;
    if (count > AcceptedSession::kExtraPlaces) count = AcceptedSession::kExtraPlaces;
    for (u32 i = 0; i < count; ++i) {
        SessionDescriptorPlace& extra = session->extraShare[i];
        if (extra.place.Held()) continue;
        extra.session = session;
        // No socket of its own: its key's biggest share gives way through
        // the hook, and the connection's place stays the one the pool
        // watches for the client's close.
        extra.place.giveWay = ShutDownSession;
        if (!FairShares::IsTaken(shares->Take(session->shareKey, &extra.place))) return false;
    }
    return true;
}
