#pragma once
// One-shot UDP output: one datagram on a socket of its own.

#include "core/winport/WinTypes.h"

// Sends length bytes of data as one datagram to addr:port (both in network
// byte order) from a fresh IPv4 UDP socket, which is closed afterwards.
// Returns true when sendto reported more than 0 bytes, so an empty datagram
// counts as not sent. Keeps no state; any thread may call it.
bool SendUdpDatagram(u32 addr, u16 port, const void* data, u32 length);

// Sends request (requestLength bytes, 0 sends an empty datagram) to
// addr:port from a fresh IPv4 UDP socket connected to that peer, so only
// its replies are taken, and waits up to timeoutMs for one reply into reply
// (replySize bytes). The reply's length; 0 when the request could not be
// sent whole; -1 when no socket could be made or the receive failed or
// timed out.
i32 UdpExchange(u32 addr, u16 port, const void* request, u32 requestLength, void* reply, u32 replySize,
                u32 timeoutMs);
