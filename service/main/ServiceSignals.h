#pragma once
// Signals of the service process. The handler only records the signal number
// in a pipe (async-signal-safe); a small thread reads the pipe and posts each
// resulting service command to the main loop through the module queue, so
// reloads and shutdowns never run inside a signal handler.
//
// SIGINT, SIGQUIT and SIGTERM give command 1 (shutdown); a real-time signal n
// (32 and above) gives n + 96 (36 -> 132 reload configuration ...); other
// signals give nothing. SIGHUP gives nothing and is logged; SIGPIPE is
// ignored.

#include "core/winport/WinTypes.h"

// The service command of a signal; 0 for a signal that carries none.
u32 SignalToServiceCommand(int signal);

// Called on the main thread with each command, in arrival order.
using ServiceCommandHandler = void (*)(u32 command);

// Installs the handler for SIGINT, SIGQUIT, SIGTERM, SIGHUP and the signals 32 to 41
// (a number the system reserves is passed over) and starts the reading
// thread. Commands run through handler on the thread that consumes the
// module queue. False when the pipe or the thread cannot be made; the
// signals keep their previous actions then. Calls after the first success
// only replace the handler.
bool InstallServiceSignals(ServiceCommandHandler handler);

// Queues command for the main loop as a signal would (also usable from
// other threads). A command equal to one still waiting is joined with it
// (true); a stop (1, 5, 135) joins any waiting stop and always finds room.
// False when the list is full for any other command.
bool PostServiceCommand(u32 command);
