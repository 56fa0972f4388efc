#pragma once
// Name resolution bounded by a time-out. getaddrinfo blocks for as long as
// the name servers take; the lookup runs on a helper thread of its own so
// that the caller waits no longer than it has to connect. At most 32
// helpers run at once; a caller that finds none free waits for one within
// its time-out. The name servers get no more time than the caller waits, so
// a helper ends about when its caller gives up; a lookup that outlives its
// caller finishes on its own and frees its result.

#include <netdb.h>

#include "core/winport/WinTypes.h"

// The resolver: getaddrinfo, or a stand-in that a test installs.
using HostResolveFn = int (*)(const char* host, const char* service, const addrinfo* hints, addrinfo** result);
// Installs resolve for every later lookup (null restores getaddrinfo).
// Call it only while no lookup runs.
void SetHostResolver(HostResolveFn resolve);

// Resolves host to its stream-socket addresses within timeoutMs. 0 with the
// list in *result (the caller frees it with freeaddrinfo); a getaddrinfo
// error code, or EAI_AGAIN when the time ran out or the calling thread's
// session was asked to end (SessionWake) meanwhile.
int ResolveHostWithin(const char* host, u32 timeoutMs, addrinfo** result);
