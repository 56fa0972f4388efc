#pragma once
// How a starting service tells the process that started it ("-start",
// "-restart", "-install" or the watchdog) whether it came up: the starter
// hands the service the write end of a pipe (its number in the environment
// variable VX_START_REPORT_FD); the service writes one report and closes it.
// A report is "ready", "backup" or "failed", a line feed, the notes or the reason (lines
// of text), and a NUL byte; it is written with one write of at most 4096
// bytes, so it arrives whole. A service that ends before it reports closes
// the pipe with nothing in it.

#include <sys/types.h>

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// --- The starter's side ---

// A pipe for one start: fds[0] the starter reads, fds[1] the service gets.
// Both are close-on-exec; StartRoleProcess passes fds[1] on. False when no
// pipe could be made.
bool OpenStartReportPipe(int fds[2]);

enum class StartOutcome {
    kReady,     // the service serves; text holds its notes (may be empty)
    kOnBackup,  // the service serves on the backup configuration; text says why
    kFailed,    // the service could not start; text holds the reason
    kEnded,     // the service ended without a report (a crash)
    kNoReport,  // nothing came within the time given
};

// Reads the report from readFd, waiting at most timeoutMs in all, and closes
// readFd. The notes or the reason go to *text.
StartOutcome ReadStartReport(int readFd, u32 timeoutMs, FString* text);

// --- The service's side ---

// Takes the channel named by VX_START_REPORT_FD (and removes the variable,
// so that no program the service starts sees it); none when it is not set.
// Call once, early, in the service process.
void TakeStartReportChannel();
// Sends "ready" with the notes (null or empty for none) and closes the
// channel; nothing when there is none or it was used.
void ReportStartReady(const char* notes);
// "backup" with the notes: the service serves, but on the backup
// configuration, since its main file failed (the notes say why).
void ReportStartOnBackup(const char* notes);
// The same with "failed" and the reason.
void ReportStartFailed(const char* reason);
