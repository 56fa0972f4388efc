#pragma once
// Pairing of a front end's two connections. A front end that announces a
// primary connection names the address and ports of a second connection it
// opens to the HTTP listener; that secondary connection's session offers its
// socket, the primary's session takes it as its upstream connection.
//
// Two process-wide lists under one mutex: offered secondaries and waiting
// primaries. Each side waits outside the mutex on its own event; a woken
// primary looks again under the mutex, so an offer that arrives between its
// look and its wait is not lost.

#include "core/winport/WinTypes.h"

class FNetwork;

// The key of a pairing: an IPv4 address (host order) and two ports, compared
// as one 64-bit value. A primary's key is {frontEndIPv4, frontEndPort,
// frontEndSecondPort}; a secondary's is {peer address, peer port, local
// port}.
constexpr u64 FrontEndPairKey(u32 ipv4, u16 port, u16 secondPort) {
    return (static_cast<u64>(ipv4) << 32) | (static_cast<u64>(port) << 16) | secondPort;
}

// Offers socket under key for at most timeoutMs. True when a primary has
// taken it (socket is then closed here, its descriptor belongs to the
// primary); false on time-out, or once the calling thread's session is
// asked to end (SessionWake) (socket unchanged).
bool PushSecondaryConnection(u64 key, u32 timeoutMs, FNetwork& socket);
// Waits at most timeoutMs for a socket offered under key and moves it into
// target. False on time-out, or once the session is asked to end.
bool FetchSecondaryConnection(u64 key, u32 timeoutMs, FNetwork& target);
