#pragma once
// A process-wide name held by a bound socket: one holder at a time across
// all processes of the machine.

// A Unix datagram socket bound to the name (at most 106 characters) in the
// abstract namespace; the caller keeps it open while it holds the name. -1
// when the name is already bound by any process, or is too long. The second
// argument is not used.
int CreateNamedMutexSocket(const char* name, void* unused);
