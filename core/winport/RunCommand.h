#pragma once
// Child processes started from a formatted command line, their exit codes
// and their ending.

#include "core/winport/WinTypes.h"

// Flags of RunCommandLine.
constexpr u32 RUN_RETURN_PID = 2;

// Exit code that GetExitCodeProcess gives while the process runs.
constexpr u32 STILL_ACTIVE = 259;

// Formats the command line (4096 bytes), splits it into at most 256
// arguments at blanks and tabs (double quotes group and are dropped; no
// shell is involved), turns the backslashes of the first argument into "/"
// and runs it in a new session, keeping the caller's file-creation mask.
// A first argument without "/" is taken from the current directory when a
// file of that name is there, else searched in PATH. A child that cannot
// execute the program exits with 127.
//   flags & RUN_RETURN_PID: returns the child's id (0 when fork fails); the
//     caller collects it with GetExitCodeProcess. SIGHUP is ignored in the
//     child.
//   else wait != 0: waits for the child; its exit status, -1 when it ended
//     by a signal or could not be waited for, or the error number of a
//     failed fork.
//   else: detached: the program runs as a grandchild that nobody waits for
//     (SIGHUP ignored); the process's SIGCHLD action is not touched. 0, or
//     the error number of a failed fork.
// In the first two modes an ignored SIGCHLD is set back to the default
// action, since no child could be waited for otherwise.
int RunCommandLine(u32 wait, u32 flags, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Always true. *code: the exit status of an ended child, STILL_ACTIVE while
// it runs, all-ones when it ended by a signal or cannot be waited for.
BOOL GetExitCodeProcess(u64 process, u32* code);

// Sends SIGTERM to the process; true when it was sent. Ids that kill()
// would take for a group (0, negative) are refused.
BOOL TerminateProcess(u64 process);
