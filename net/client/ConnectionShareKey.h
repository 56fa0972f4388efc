#pragma once
// The key a connection takes its places of a pool shared by the clients
// under (FairShares): the client's address, but for a client on this host
// that runs as neither root nor the service's user, the user its socket
// proved (all such clients that proved none share one key). A local user
// may connect from any address of 127.0.0.0/8: by address, one user would
// be as many clients as it picks addresses, each holding a place or two,
// and no one of them the biggest holder to give way.

#include "core/winport/WinTypes.h"

// The key (FairShares::kKeySize bytes) of the client connected on fd.
void KeyOfConnection(i32 fd, u8* key);
