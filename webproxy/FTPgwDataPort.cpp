#include "webproxy/FTPgwDataPort.h"

#include "net/socket/LocalPeerProof.h"

bool FTPgwLocalDataPortOwned(i32 controlFd, u32 ipv4, u16 port) {
    const LocalPeerOwner client = ProveLocalPeer(controlFd);
    if (!client.found) return false;
    u32 listener = 0;
    return FindForeignListenerOwner(ipv4, port, &listener) && listener == client.uid;
}
