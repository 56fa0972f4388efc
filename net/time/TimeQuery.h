#pragma once
// A clock check against time servers: SNTP (version 3, client mode) or the
// time protocol of RFC 868 on port 37, over UDP. Offsets are signed counts
// of 100-ns units; positive means the server is ahead. Servers come from the
// configuration ("timeserver/hostname"); their replies are untrusted: only
// datagrams from the queried address and port are read, and an SNTP reply
// must echo the request's transmit time as its originate time.

#include "core/winport/WinTypes.h"

// Flags of QueryTimeServers.
constexpr u32 kTimeAllowLargeDeviation = 1;  // lift the 8-hour limit
constexpr u32 kTimeSetClock = 2;             // apply the deviation to the system clock

// Tries and time-out per try of one server query.
constexpr u32 kTimeQueryTries = 3;
constexpr u32 kTimeQueryTimeoutMs = 10000;

// 1900-01-01 in 100-ns units since 1601-01-01.
constexpr i64 kNtpEpochFileTime = 94354848000000000ll;

// One server by address and port (network order), each up to 3 tries.
bool QuerySntp(u32 addr, u16 port, i64* offset);
bool QueryTimeProtocol(u32 addr, u16 port, i64* offset);

// "host[:port]": port 37 uses the time protocol, any other port (default
// 123) SNTP.
bool QueryOneTimeServer(const char* text, i64* offset);

// Queries every server of the list (";" or "," separated, at most 40) and
// averages the offsets of those that answered. message (at least 40 bytes)
// receives the outcome:
//   -1 "error: no timeserver defined" / "error: no timeserver reached" /
//      "error: time deviation more than 8 hours" (without
//      kTimeAllowLargeDeviation);
//    0 "no time deviation to systemtime" (below 10 ms; the clock is left);
//    1 "time deviation %d.%.2d sec"; with kTimeSetClock the system clock
//      is moved by the average.
i32 QueryTimeServers(const char* list, char* message, u32 flags);
