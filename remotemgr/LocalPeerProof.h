#pragma once
// Who is at the other end of a TCP connection from this host: the kernel's
// socket table (/proc/net/tcp) names the user that owns the peer's socket
// and its inode, so a loopback peer can be proven to run as root or as the
// service's own user, and to be this very process (the web API's client).
// A peer not found in the table proves nothing.

#include "core/winport/WinTypes.h"

struct LocalPeerOwner {
    bool found = false;
    u32 uid = 0;
    u64 inode = 0;
};

// Looks up the socket whose local end is peerAddress:peerPort and whose
// remote end is localAddress:localPort (addresses in network byte order,
// ports in host order) in table (a file in /proc/net/tcp's format).
LocalPeerOwner FindLocalPeerOwner(const char* table, u32 peerAddress, u16 peerPort, u32 localAddress,
                                  u16 localPort);

// True when this process holds a descriptor of the socket with inode.
bool IsOwnSocketInode(u64 inode);
