#pragma once
// Who is at the other end of a TCP connection from this host: the kernel
// (its sock_diag lookup, or the tables /proc/net/tcp and /proc/net/tcp6)
// names the user that owns the peer's socket and its inode, so a peer on this host can be proven to
// run as root or as the service's own user, and to be this very process
// (the web API's client).
//
// Only an established socket proves anything: a peer that has closed leaves
// a line in FIN_WAIT or TIME_WAIT that belongs to no process (the kernel
// shows uid 0 and inode 0 for it). Any doubt - no line, a line in another
// state, inode 0, the line of our own socket - leaves the peer unproven.

#include "core/winport/WinTypes.h"

struct LocalPeerOwner {
    bool found = false; // an established socket of a process, not ours
    u32 uid = 0;
    u64 inode = 0;
};

// The endpoint as the kernel's socket tables print it: "0100007F:1F90"
// (the raw address words in hex, the port in host order); empty when the
// address family is neither IPv4 nor IPv6.
struct TcpTableEndpoint {
    char text[48] = {};
};
TcpTableEndpoint FormatTcpTableEndpoint(const void* sockaddrBytes);

// Looks up, in table (a file in /proc/net/tcp's format), the established
// socket whose local end is peer and whose remote end is local. ownInode is
// the inode of the socket that asks (0: unknown); its own line never proves
// anything.
LocalPeerOwner FindLocalPeerOwner(const char* table, const TcpTableEndpoint& peer, const TcpTableEndpoint& local,
                                  u64 ownInode);

// Where the proof is read: the kernel's socket lookup (a sock_diag query
// for exactly the peer's four addresses: its cost does not grow with the
// number of sockets, closed ones included), falling back to the tables of
// /proc/net when that query is not available; or those tables only.
enum class PeerLookup { kKernelQuery, kProcTables };

// The owner of the peer of the connected TCP socket fd when the peer is on
// this host (a loopback address, or the socket's own local address);
// nothing found otherwise. Call it before trusting anything the peer sent.
LocalPeerOwner ProveLocalPeer(i32 fd, PeerLookup lookup = PeerLookup::kKernelQuery);

// True when the peer of the connected socket fd is on this host (a
// loopback address, or the socket's own local address).
bool IsPeerOnThisHost(i32 fd);

// True when this process holds a descriptor of the socket with inode.
// Its cost grows with the process's descriptors: callers that know the
// socket's owner ask IsOwnProcessSocket.
bool IsOwnSocketInode(u64 inode);

// True when the socket of uid and inode is one of this process's. A socket
// of another user never is, and is ruled out without reading the
// descriptor table, so a flood of other users' connections costs no scans.
bool IsOwnProcessSocket(u32 uid, u64 inode);
inline bool IsOwnProcessSocket(const LocalPeerOwner& owner) {
    return owner.found && IsOwnProcessSocket(owner.uid, owner.inode);
}

// True when owner is root or the user this process runs as.
bool IsServiceUser(const LocalPeerOwner& owner);

// Where a connection to ipv4:port (host order) on this host would arrive:
// true when at least one listening TCP socket is bound there (to that
// address or to a wildcard, in the IPv4 or the IPv6 table), every such
// socket belongs to one user (its uid into *uid) and none of them is a
// socket of this process. Any doubt - nothing listening, listeners of two
// users, one of ours - gives false.
bool FindForeignListenerOwner(u32 ipv4, u16 port, u32* uid);

