#pragma once
// One-shot UDP output: one datagram on a socket of its own.

#include "core/winport/WinTypes.h"

// Sends length bytes of data as one datagram to addr:port (both in network
// byte order) from a fresh IPv4 UDP socket, which is closed afterwards.
// Returns true when sendto reported more than 0 bytes, so an empty datagram
// counts as not sent. Keeps no state; any thread may call it.
bool SendUdpDatagram(u32 addr, u16 port, const void* data, u32 length);
