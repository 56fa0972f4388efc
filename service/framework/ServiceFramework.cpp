#include "service/framework/ServiceFramework.h"

#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/containers/CMyList.h"
#include "core/strings/FString.h"
#include "core/winport/CmdLine.h"
#include "core/winport/ProcessList.h"
#include "core/winport/RunCommand.h"
#include "core/winport/ThreadClock.h"
#include "service/framework/CZvServiceMain.h"
#include "service/framework/InitScript.h"
#include "service/framework/ProcessTitle.h"
#include "service/framework/ReloadReport.h"
#include "service/framework/ServiceLockFile.h"
#include "service/framework/ServiceProcesses.h"
#include "service/framework/ServiceWatchdog.h"
#include "service/framework/StartReport.h"
#include "service/main/InstallPaths.h"
#include "service/main/ServiceSignals.h"

namespace {

// The one framework object of the process; the service commands of the
// signals go to it.
CZvServiceMain* g_object = nullptr;

struct Framework {
    CZvServiceMain* object;
    const char* name;
    const char* display;
    u32 options;
    FString_G executable;
    FString_G root;
    u32 runningPid;  // the service process found at start, 0 when none
};

void HandleCommand(u32 command) {
    if (g_object != nullptr) g_object->HandleServiceCommand(command);
}

bool Is(const char* arg, const char* name) { return strcasecmp(arg, name) == 0; }

// The service process of name that runs without its lock file (its run
// directory was removed): the process titled "serv: <name>" that runs this
// program file under this user, so safe to signal; 0 when there is none.
u32 FindServiceWithoutLockFile(const char* name) {
    FString_G title;
    title.Format("serv: %s", name);
    CMyList found;
    found.ownsData = false;
    // With its terminating NUL: "serv: vigilox" is not "serv: vigilox2".
    FindProcessesByCmdLine(&found, title.CStr(), title.Length() + 1);
    for (CMyList::Node* n = found.head; n != nullptr; n = n->next) {
        const u32 pid = static_cast<u32>(reinterpret_cast<uintptr_t>(n->data));
        if (pid != static_cast<u32>(getpid())) return pid;
    }
    return 0;
}

// Why the caller cannot tell whether the service runs without its lock
// file: a process titled "serv: <name>" runs as another user whose program
// file the caller may not read. False when there is none.
bool DescribeUnprovableService(const char* name, const char* lockPath, FString_G* why) {
    FString_G title;
    title.Format("serv: %s", name);
    u32 owner = 0;
    const u32 pid = FindUnprovableProcessByCmdLine(title.CStr(), title.Length() + 1, &owner);
    if (pid == 0) return false;
    char user[64];
    NameUser(owner, user, sizeof user);
    why->Format("permission denied: a process titled '%s' (pid %u) runs as %s and the pid file %s is missing - this "
                "user cannot tell whether it is the service: run the command as %s",
                title.CStr(), pid, user, lockPath, user);
    return true;
}

// How long "-reloadcfg" waits for the outcome: the reload itself waits up to
// a minute for the modules to apply it.
constexpr u32 kReloadReportTimeoutMs = 150000;

// Stops the running service: watchdog first, so that it does not start a
// new one, then SIGTERM and up to 60 s for an orderly end, then SIGKILL.
void StopService(Framework& f, bool restart) {
    KillWatchdogs(f.name);
    kill(static_cast<pid_t>(f.runningPid), SIGTERM);
    // The service removes its lock file in its last steps: until the
    // process itself is gone, its ports may still be open.
    for (int step = 0; step < 600; step++) {
        if (FindServiceProcess(kRoleService, f.name) == 0 && ProcessHasEnded(f.runningPid)) break;
        Sleep(100);
    }
    // The service that did not end: the lock file's holder, or the process
    // found without one (run/ removed), which has no lock file to show it.
    auto stillRunning = [&f]() -> u32 {
        if (const u32 pid = FindServiceProcess(kRoleService, f.name)) return pid;
        return !ProcessHasEnded(f.runningPid) && ProcessRunsOwnProgram(f.runningPid) ? f.runningPid : 0;
    };
    for (int i = 0; i < 10; i++) {
        u32 pid = stillRunning();
        if (pid == 0) break;
        std::printf("kill service %s (pid=%u)\n", f.name, pid);
        kill(static_cast<pid_t>(pid), SIGKILL);
        Sleep(100);
    }
    if (u32 pid = stillRunning()) FatalExit(255, "can't stop service %s (pid = %u)\n", f.name, pid);
    if (!restart) FatalExit(0, "Stopping %s: %s\n", f.display, f.name);
}

// Appends the lines of text to out, each indented and ended.
void AppendIndentedLines(FString_G& out, const char* text) {
    for (const char* line = text; *line != 0;) {
        const char* end = std::strchr(line, '\n');
        const u32 length = end != nullptr ? static_cast<u32>(end - line) : static_cast<u32>(std::strlen(line));
        // Empty lines between the messages of the load are left out.
        if (length != 0) {
            out.Append("  ", 2);
            out.Append(line, length);
            out.AppendChar('\n');
        }
        line = end != nullptr ? end + 1 : line + length;
    }
}

// Starts the service process and waits until it reports that it serves or
// that it cannot start; then starts its watchdog and waits until that holds
// its lock. "-install" writes the init script first. A service that cannot
// start gets no watchdog: the command says why and ends with 255.
[[noreturn]] void StartService(Framework& f, bool install, bool restart) {
    if (install) {
        // A service that the system would not start again is not installed:
        // the command says why and starts nothing.
        FString_G reason;
        if (!WriteInitScript(f.root.CStr(), f.name, f.display, f.executable.CStr(), f.options, &reason))
            FatalExit(1, "can't install service %s: %s\n", f.name, reason.CStr());
        if (IsDebianSystem(f.root.CStr())) RunCommandLine(1, 0, "update-rc.d %s defaults", f.name);
    }
    std::fflush(stdout);
    RemoveStartFailureNote(f.name);
    FString_G text, out;
    const StartOutcome outcome = StartServiceProcess(f.executable.CStr(), f.name, kStartReportTimeoutMs, &text);
    if (outcome == StartOutcome::kFailed || outcome == StartOutcome::kEnded ||
        (outcome == StartOutcome::kNoReport && FindServiceProcess(kRoleService, f.name) == 0)) {
        out.Format("can't start service %s\n", f.name);
        AppendIndentedLines(out, outcome == StartOutcome::kFailed
                                     ? text.CStr()
                                     : "the service ended during its start (see log/global/vxlogfile.log)");
        FatalExit(255, "%s", out.CStr());
    }
    if ((f.options & kServiceWithWatchdog) != 0) {
        // Waiting for the watchdog too means that a "-stop" right after this
        // command finds it and no restart follows the stop.
        pid_t watchdog = StartRoleProcess(f.executable.CStr(), "-watchdog", f.name);
        WaitForRole(kRoleWatchdog, f.name, 150, watchdog);
    }
    out.Format("%s %s: %s\n", restart ? "Restarting" : "Starting", f.display, f.name);
    // The service runs on its backup configuration: not what the main file
    // says, which the command ends non-zero for.
    if (outcome == StartOutcome::kOnBackup)
        out.AppendCString("  the main configuration file failed - the backup-configuration is in force\n");
    // The service runs, but not all of it: listeners that could not open
    // (retried every second), or a start that is still going on.
    AppendIndentedLines(out, outcome == StartOutcome::kNoReport
                                 ? "the service has not reported ready yet (see log/global/vxlogfile.log)"
                                 : text.CStr());
    FatalExit(outcome == StartOutcome::kOnBackup ? 1 : 0, "%s", out.CStr());
}

// "-control <value>": the signal for the value, 0 for a value not handled
// ("v" 35, "s" 36, a number n of 128 to 137 the signal n - 96).
int ControlSignal(const char* value) {
    if (value[0] == 'v' || value[0] == 'V') return 35;
    if (value[0] == 's' || value[0] == 'S') return 36;
    char* end = nullptr;
    long number = strtol(value, &end, 10);
    // The service handles the signals 32 to 41 only; any other real-time
    // signal would end it by its default action instead of giving a
    // command, so values above 137 are refused like those outside 128-255.
    if (end == value || *end != 0 || number < 128 || number > 137) return 0;
    return static_cast<int>(number - 96);
}

// "-reloadcfg": signals the reload and waits for the service's report, so
// that a configuration the service refused ends the command non-zero with
// the reason.
[[noreturn]] void ReloadAndReport(Framework& f) {
    if (f.runningPid == 0) FatalExit(3, "service not running\n");
    FString_G path;
    ReloadReportPath(GetServiceLockDirectory(), f.name, kConfigReloadReport, &path);
    unlink(path.CStr());
    kill(static_cast<pid_t>(f.runningPid), 36);
    FString_G text, out;
    switch (WaitForReloadReport(path.CStr(), kReloadReportTimeoutMs, &text)) {
    case ReloadOutcome::kReloaded:
        if (text.IsEmpty()) FatalExit(0, "configuration reloaded\n");
        // In force, but lines or keys that were not taken as written.
        out.SetCStr("configuration reloaded with warnings - the settings are in force, except where a line below "
                    "says otherwise\n");
        AppendIndentedLines(out, text.CStr());
        FatalExit(0, "%s", out.CStr());
    case ReloadOutcome::kBackup:
        out.SetCStr("configuration not reloaded as written - the main file failed, the backup-configuration is in force\n");
        AppendIndentedLines(out, text.CStr());
        FatalExit(1, "%s", out.CStr());
    case ReloadOutcome::kNotRunning:
        // In force, but a port it names is held by another program, or a
        // module did not take it: the tool must not say that all is well.
        out.SetCStr("configuration reloaded, but not everything it asks for runs (free the port or change the "
                    "setting, then reload again)\n");
        AppendIndentedLines(out, text.CStr());
        FatalExit(1, "%s", out.CStr());
    case ReloadOutcome::kFailed:
        out.SetCStr("configuration not reloaded - the settings in force stay\n");
        AppendIndentedLines(out, text.CStr());
        FatalExit(1, "%s", out.CStr());
    case ReloadOutcome::kNoReport:
        break;
    }
    FatalExit(1, "command was sent, but the service did not report the reload within %u s (see "
                 "log/global/vxlogfile.log)\n",
              kReloadReportTimeoutMs / 1000);
}

// "-reloadvdb": signals the reload and waits for the service's report: the
// database in use, or why the one on disk did not load (exit 1).
[[noreturn]] void ReloadVdbAndReport(Framework& f) {
    if (f.runningPid == 0) FatalExit(3, "service not running\n");
    FString_G path;
    ReloadReportPath(GetServiceLockDirectory(), f.name, kVdbReloadReport, &path);
    unlink(path.CStr());
    kill(static_cast<pid_t>(f.runningPid), 35);
    FString_G text, out;
    switch (WaitForReloadReport(path.CStr(), kReloadReportTimeoutMs, &text)) {
    case ReloadOutcome::kReloaded:
        FatalExit(0, "%s\n", text.CStr());
    case ReloadOutcome::kNoReport:
        FatalExit(1, "command was sent, but the service did not report the reload within %u s (see "
                     "log/global/vxlogfile.log)\n",
                  kReloadReportTimeoutMs / 1000);
    default:
        out.SetCStr("virus database not reloaded\n");
        AppendIndentedLines(out, text.CStr());
        FatalExit(1, "%s", out.CStr());
    }
}

[[noreturn]] void SendToService(Framework& f, int signal) {
    if (f.runningPid == 0) FatalExit(3, "service not running\n");
    kill(static_cast<pid_t>(f.runningPid), signal);
    FatalExit(0, "command was sent\n");
}

// The service process: detaches, takes its lock and runs the service.
int RunServiceProcess(Framework& f, const ProcessTitleArea& titleArea) {
    FString_G title;
    title.Format("serv: %s", f.name);
    SetProcessTitle(titleArea, title.CStr());
    f.object->SetServiceProcess();
    TakeStartReportChannel();
    if (f.runningPid != 0) {
        FString_G reason;
        reason.Format("service %s already run (pid = %u)", f.name, f.runningPid);
        ReportStartFailed(reason.CStr());
        FatalExit(0, "%s\n", reason.CStr());
    }
    if (daemon(1, 0) != 0) FatalExit(255, "can't start service %s\n", f.name);
    // The lock is taken by the detached process itself: fcntl locks do not
    // pass to a child of fork.
    FString_G path;
    ServiceLockPath(GetServiceLockDirectory(), kRoleService, f.name, &path);
    // Held until the process is gone: its exit handler removes the file
    // and ends the process without running static destructors.
    static ServiceLockFile lock;
    if (!PrepareLockDirectory(GetServiceLockDirectory()) || lock.Acquire(path.CStr()) != 0) {
        ReportStartFailed("the lock file of the service cannot be taken (another process holds it)");
        _exit(1);
    }
    // The signal thread must start after daemon(): threads do not pass to
    // the child of fork either.
    InstallServiceSignals(HandleCommand);
    f.object->Run();
    // An orderly stop must not be undone by the watchdog.
    KillWatchdogs(f.name);
    return 1;
}

} // namespace

const char* GetServiceLockDirectory() {
    static FString_G dir;
    if (dir.Length() == 0) {
        FString_G exe;
        InstallPaths paths;
        if (GetOwnExecutablePath(&exe)) ComputeInstallPaths(exe.CStr(), "/", &paths);
        dir.SetCStr(paths.installDir.Length() != 0 ? paths.installDir.CStr() : "/");
        dir.Append("run/", 4);
    }
    return dir.CStr();
}

u32 FindServiceProcess(const char* role, const char* name) {
    FString_G path;
    ServiceLockPath(GetServiceLockDirectory(), role, name, &path);
    return FindLockHolder(path.CStr());
}

int RunServiceFramework(CZvServiceMain* object, int argc, char** argv, const char* serviceName,
                        const char* displayName, u32 options) {
    if (argc < 2 || (argv[1][0] != '-' && argv[1][0] != '/')) return 0;
    g_object = object;
    object->SetDisplayName(displayName);
    object->SetServiceOptions(options);
    const ProcessTitleArea titleArea = CaptureProcessTitleArea(argc, argv);
    char command[64];
    snprintf(command, sizeof command, "-%s", argv[1] + 1);

    struct Known {
        const char* name;
        u32 flag;
    };
    static const Known kCommands[] = {
        {"-install", 0}, {"-remove", 0}, {"-start", 0}, {"-stop", 0}, {"-restart", 0}, {"-status", 0},
        {"-control", 0}, {"-service", 0}, {"-watchdog", 0}, {"-reloadcfg", kServiceReloadCfg},
        {"-reloadvdb", kServiceReloadVdb}, {"-reloadsdb", kServiceReloadSdb}, {"-reloadudb", kServiceReloadUdb},
    };
    bool known = false;
    for (const Known& k : kCommands) known = known || (Is(command, k.name) && (k.flag == 0 || (options & k.flag) != 0));
    if (!known) return 0;

    const char* name = GetCmdLineOption(&argc, argv, "-sname", kCmdLineRemove, serviceName);
    if (!object->SetServiceName(name)) FatalExit(1, "invalid service name\n");

    Framework f = {object, object->GetServiceName(), object->GetDisplayName(), options, {}, {}, 0};
    if (!GetOwnExecutablePath(&f.executable)) FatalExit(255, "can't find the program file\n");
    GetSystemRoot(&f.root);
    // Without a lock directory that only this user may change no role can
    // be told from an impostor: nothing is started then.
    const bool lockable = PrepareLockDirectory(GetServiceLockDirectory());
    const bool starts = Is(command, "-install") || Is(command, "-start") || Is(command, "-restart") ||
                        Is(command, "-service") || Is(command, "-watchdog");
    // Another user's lock files cannot be trusted: whether the service runs
    // is unknown then, which is neither "running" nor "not running".
    FString_G foreign;
    FString_G lockPath;
    ServiceLockPath(GetServiceLockDirectory(), kRoleService, object->GetServiceName(), &lockPath);
    const bool cannotTell = DescribeForeignLock(GetServiceLockDirectory(), lockPath.CStr(), &foreign);
    if ((!lockable || cannotTell) && starts) {
        if (!cannotTell)
            foreign.Format("the lock directory %s cannot be used (it must be a directory of this user that "
                           "nobody else may write)",
                           GetServiceLockDirectory());
        FatalExit(255, "can't start service %s\n  %s\n", object->GetServiceName(), foreign.CStr());
    }
    if (cannotTell) FatalExit(4, "%s\n", foreign.CStr());

    if (Is(command, "-watchdog")) RunWatchdog(f.executable.CStr(), f.name, titleArea);
    f.runningPid = FindServiceProcess(kRoleService, f.name);
    // A service whose lock file is gone (run/ removed while it runs) still
    // holds its ports: "not running" would be false, and a second one
    // could not listen.
    bool noLockFile = false;
    if (f.runningPid == 0 && !Is(command, "-service")) {
        f.runningPid = FindServiceWithoutLockFile(f.name);
        noLockFile = f.runningPid != 0;
        // Another user's service without its lock file is invisible to
        // this user: "not running" would be false.
        if (f.runningPid == 0 && DescribeUnprovableService(f.name, lockPath.CStr(), &foreign)) {
            if (starts) FatalExit(255, "can't start service %s\n  %s\n", f.name, foreign.CStr());
            FatalExit(4, "%s\n", foreign.CStr());
        }
    }
    if (Is(command, "-service")) return RunServiceProcess(f, titleArea);

    if (Is(command, "-install") || Is(command, "-start")) {
        if (f.runningPid != 0) FatalExit(0, "service %s already run (pid = %u)\n", f.name, f.runningPid);
        StartService(f, Is(command, "-install"), false);
    }
    if (Is(command, "-stop")) {
        if (f.runningPid == 0) FatalExit(0, "service %s not running\n", f.name);
        StopService(f, false);
    }
    if (Is(command, "-restart")) {
        if (f.runningPid == 0) StartService(f, false, false);
        // A configuration the new start would refuse must not cost the
        // running service: it is checked before the stop.
        FString_G reason;
        if (!object->CheckConfiguration(&reason)) {
            FString_G out;
            out.Format("can't restart service %s - the running service stays\n", f.name);
            AppendIndentedLines(out, reason.CStr());
            FatalExit(255, "%s", out.CStr());
        }
        StopService(f, true);
        StartService(f, false, true);
    }
    if (Is(command, "-remove")) {
        RemoveInitScript(f.root.CStr(), f.name);
        if (IsDebianSystem(f.root.CStr())) RunCommandLine(1, 0, "update-rc.d %s remove", f.name);
        if (f.runningPid == 0) FatalExit(0, "service %s not running\n", f.name);
        StopService(f, false);
    }
    if (Is(command, "-status")) {
        if (noLockFile)
            FatalExit(0, "service is running (pid %u), but its pid file %s is missing\n", f.runningPid,
                      lockPath.CStr());
        if (f.runningPid != 0) FatalExit(0, "service is running (pid %u)\n", f.runningPid);
        // The watchdog stopped restarting a service that cannot start.
        FString_G note;
        if (ReadStartFailureNote(f.name, &note)) std::printf("%s", note.CStr());
        if (InitScriptExists(f.root.CStr(), f.name)) FatalExit(254, "service stopped\n");
        // Not installed as a system service, but it may have run in the
        // foreground: say first that it does not run now, and what "not
        // installed" means.
        FatalExit(253,
                  "service %s not running\nservice not installed\n  there is no init script %setc/init.d/%s, so the "
                  "system does not start the service (\"-install\" writes one and starts it)\n",
                  f.name, f.root.CStr(), f.name);
    }
    if (Is(command, "-control")) {
        // The value must follow; a value out of range prints the usage.
        if (argc <= 2) return 0;
        if (f.runningPid == 0) FatalExit(3, "service not running\n");
        int signal = ControlSignal(argv[2]);
        if (signal == 0) return 0;
        SendToService(f, signal);
    }
    static const struct {
        const char* name;
        int signal;
    } kReloads[] = {{"-reloadsdb", 40}, {"-reloadudb", 41}};
    if (Is(command, "-reloadcfg")) ReloadAndReport(f);
    if (Is(command, "-reloadvdb")) ReloadVdbAndReport(f);
    for (const auto& reload : kReloads) {
        if (Is(command, reload.name)) SendToService(f, reload.signal);
    }
    return 0;
}
