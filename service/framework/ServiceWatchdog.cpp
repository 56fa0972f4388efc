#include "service/framework/ServiceWatchdog.h"

#include <signal.h>
#include <unistd.h>

#include "core/strings/FString.h"
#include "core/winport/ThreadClock.h"
#include "service/framework/ProcessTitle.h"
#include "service/framework/RestartBackoff.h"
#include "service/framework/ServiceFramework.h"
#include "service/framework/ServiceLockFile.h"
#include "service/framework/ServiceProcesses.h"
#include "service/log/FZvLogD.h"

namespace {

// The watchdog has no configuration of its own: its alerts go to the global
// log's file at its factory place below the installation directory.
void OpenAlertLog() {
    g_zvlogGlobal.Setup(LOGT_ALERT | LOGT_WARN | LOGT_INFO, LOGF_TYPES, "log/global/vxlogfile.log", 8388608, nullptr, nullptr,
                        0, nullptr, nullptr, 2000, 10000);
}

} // namespace

void RunWatchdog(const char* executable, const char* name, const ProcessTitleArea& titleArea) {
    FString_G title;
    title.Format("watch: %s", name);
    SetProcessTitle(titleArea, title.CStr());
    if (daemon(1, 0) != 0) _exit(1);
    // Children are reaped by the system: the service processes it starts
    // detach at once.
    signal(SIGCHLD, SIG_IGN);

    FString_G ownPath, servicePath;
    ServiceLockPath(GetServiceLockDirectory(), kRoleWatchdog, name, &ownPath);
    ServiceLockPath(GetServiceLockDirectory(), kRoleService, name, &servicePath);
    ServiceLockFile lock;
    // Another watchdog of this name already watches.
    if (lock.Acquire(ownPath.CStr()) != 0) _exit(0);
    OpenAlertLog();

    RestartBackoff backoff;
    // Starts in a row that ended before the service served.
    u32 failedStarts = 0;
    for (;;) {
        if (FindServiceProcess(kRoleService, name) != 0) {
            // Sleeps in the kernel until the service's lock is free: the
            // service has ended, however it ended.
            if (!WaitForLockRelease(servicePath.CStr())) Sleep(500);
            continue;
        }
        RestartBackoff::Decision d = backoff.Next(GetTickCount64());
        if (d.alert) {
            g_zvlogGlobal.Print(LOGT_ALERT, "watchdog: service %s restarted %u times within 10 minutes", name,
                                d.recentCount);
        }
        g_zvlogGlobal.Print(LOGT_WARN, "watchdog: service %s is not running - restart in %u ms", name, d.delayMs);
        Sleep(d.delayMs);
        // Someone else may have started it meanwhile.
        if (FindServiceProcess(kRoleService, name) != 0) continue;
        FString_G reason;
        const StartOutcome outcome = StartServiceProcess(executable, name, kStartReportTimeoutMs, &reason);
        if (outcome == StartOutcome::kReady || outcome == StartOutcome::kOnBackup || outcome == StartOutcome::kNoReport) {
            failedStarts = 0;
            continue;
        }
        if (outcome == StartOutcome::kEnded) reason.SetCStr("the service ended during its start");
        // The reason's lines on one log line, parted by "; ".
        FString_G oneLine;
        for (const char* p = reason.CStr(); *p != 0; p++) {
            if (*p == '\n') {
                if (p[1] != 0) oneLine.AppendCString("; ");
            } else {
                oneLine.AppendChar(static_cast<u8>(*p));
            }
        }
        g_zvlogGlobal.Print(LOGT_WARN, "watchdog: service %s did not start: %s", name, oneLine.CStr());
        // A service that cannot start with its configuration (or whose port
        // another program holds) is not restarted for ever: after as many
        // failed starts in a row as raise the restart alert, the watchdog
        // says why and ends; "-status" shows its note.
        if (++failedStarts >= RestartBackoff::kAlertCount) {
            g_zvlogGlobal.Print(LOGT_ALERT, "watchdog: service %s failed to start %u times in a row - not restarted any more",
                                name, failedStarts);
            FString_G note;
            note.Format("service %s not restarted by its watchdog after %u failed starts; the last one:\n  %s\n", name,
                        failedStarts, reason.CStr());
            WriteStartFailureNote(name, note.CStr());
            _exit(0);
        }
    }
}
