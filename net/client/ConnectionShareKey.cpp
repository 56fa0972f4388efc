#include "net/client/ConnectionShareKey.h"

#include <sys/socket.h>

#include "net/client/FairShares.h"
#include "net/socket/FSockAddr.h"
#include "net/socket/LocalPeerProof.h"

void KeyOfConnection(i32 fd, u8* key) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    FSockAddr peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        peer.SetFromSystem(reinterpret_cast<const sockaddr*>(&address), length);
    if (IsPeerOnThisHost(fd)) {
        const LocalPeerOwner owner = ProveLocalPeer(fd);
        // Root and the service's own user keep their addresses' keys: the
        // service's clients on this host (its web API among them) never
        // share one key with each other.
        if (!IsServiceUser(owner)) {
            FairShares::KeyOfUser(owner.found ? owner.uid : ~0u, key);
            return;
        }
    }
    FairShares::KeyOfAddress(peer, key);
}
