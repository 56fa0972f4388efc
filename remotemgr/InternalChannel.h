#pragma once
// The service's own remote-manager connections (those of RemoteManagerClient
// towards the service here: the web API's), known by the inodes of their
// client sockets. A connection from this process is trusted as local only
// when its socket is registered here: every other connection the service
// makes (a proxy's upstream or data connection that a client or a server
// aimed at the remote manager) is just another peer of this host.

#include "core/winport/WinTypes.h"

// Registers the socket inode (not 0) of an own connection; false when the
// table is full (the connection is then not trusted).
bool RegisterInternalChannel(u64 inode);
// Forgets inode; nothing when it is not registered.
void ReleaseInternalChannel(u64 inode);
// True when inode (not 0) is registered.
bool IsInternalChannel(u64 inode);
