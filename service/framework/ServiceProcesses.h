#pragma once
// Starting and stopping the processes of a service name; shared by the
// control commands, the service process and the watchdog.

#include <sys/types.h>

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "service/framework/StartReport.h"

// Forks a child that runs "<executable> <role option> -sname <name>" with
// standard output and error on /dev/null and SIGCHLD at its default; with a
// reportFd (not -1) the child keeps that descriptor open for its start
// report (StartReport.h). The child's id, or -1 when fork failed.
pid_t StartRoleProcess(const char* executable, const char* roleOption, const char* name, int reportFd = -1);

// How long a starter waits for the service's start report.
constexpr u32 kStartReportTimeoutMs = 60000;

// Starts the service process of name and waits up to timeoutMs for its start
// report: the outcome, with the notes or the reason in *text.
StartOutcome StartServiceProcess(const char* executable, const char* name, u32 timeoutMs, FString* text);

// The note a watchdog leaves when it stops restarting a service that cannot
// start ("<run directory>/<name>.startfailed"): written, read (false when
// there is none) and removed by the next start.
void WriteStartFailureNote(const char* name, const char* text);
bool ReadStartFailureNote(const char* name, FString* text);
void RemoveStartFailureNote(const char* name);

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
