#pragma once
// The active data connection (PORT) of a client on this host: the proxy
// connects where the client says, as the service's user, so a local
// client could aim it at the gateway's own ports or at another user's
// service. Only a port on which the client's own user listens is taken.

#include "core/winport/WinTypes.h"

// True when the kernel names the owner of the client's socket on the
// control connection controlFd, something listens at ipv4:port (host
// order), all of it belongs to that same user, and none of it to this
// process (the gateway's own ports). False on any doubt.
bool FTPgwLocalDataPortOwned(i32 controlFd, u32 ipv4, u16 port);
