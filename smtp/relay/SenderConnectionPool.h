#pragma once
// Idle SMTP client connections of the sender items, kept after a delivered
// mail so that the next mail to the same next hop (and under the same TLS
// policy) goes out on the same connection after an RSET instead of a new
// connect, greeting, EHLO and handshake. A connection is kept for a few
// seconds only; one that failed in any way is never kept. Each keeps what
// its EHLO reply said about pipelining.

#include "core/winport/WinTypes.h"

class CSslConnection;

// An idle connection for key (host and TLS policy), or null; the caller
// owns it from now on, and *pipelining says whether its server offered
// PIPELINING. Connections idle for too long are closed on the way.
CSslConnection* TakeIdleSenderConnection(const char* key, bool* pipelining);
// Keeps connection (owned by the pool from now on) for key; when the pool
// is full, the oldest one is closed.
void KeepIdleSenderConnection(const char* key, CSslConnection* connection, bool pipelining);
// Closes every idle connection (service stop, tests).
void CloseIdleSenderConnections();
