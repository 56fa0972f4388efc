#pragma once
// The backlog of every listening socket: the largest the system allows
// (net.core.somaxconn of the socket's network namespace), so that a burst
// of connections waits in the kernel's queue instead of having its SYNs
// dropped and retried seconds later.

// The value of /proc/sys/net/core/somaxconn, read at each call (it is per
// network namespace and may change); SOMAXCONN when it cannot be read.
int SystemListenBacklog();
