#pragma once
// Starting and stopping the processes of a service name; shared by the
// control commands, the service process and the watchdog.

#include <sys/types.h>

#include "core/winport/WinTypes.h"

// Forks a child that runs "<executable> <role option> -sname <name>" with
// standard output and error on /dev/null and SIGCHLD at its default. The
// child's id, or -1 when fork failed.
pid_t StartRoleProcess(const char* executable, const char* roleOption, const char* name);

// Waits up to steps x 100 ms for a verified process of role; its id or 0.
// child, when not -1, is reaped on the way once it has ended.
u32 WaitForRole(const char* role, const char* name, u32 steps, pid_t child);

// Kills (SIGKILL) the verified watchdog of the name, at most 10 times with
// 100 ms pauses, until none is found; then removes its lock file when no
// watchdog holds it any more.
void KillWatchdogs(const char* name);

// True when the process has ended: gone, or a zombie that holds nothing
// any more (no files, no ports).
bool ProcessHasEnded(u32 pid);
