#include "service/framework/ServiceProcesses.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/containers/CMyList.h"
#include "core/strings/FString.h"
#include "core/winport/ProcessList.h"
#include "core/winport/TemporaryBeside.h"
#include "core/winport/ThreadClock.h"
#include "service/framework/ServiceFramework.h"
#include "service/framework/ServiceLockFile.h"
#include "streams/stream/ReplaceFileWith.h"

pid_t StartRoleProcess(const char* executable, const char* roleOption, const char* name, int reportFd) {
    pid_t child = fork();
    if (child != 0) return child;
    if (reportFd >= 0) {
        char number[16];
        std::snprintf(number, sizeof number, "%d", reportFd);
        if (fcntl(reportFd, F_SETFD, 0) != 0 || setenv("VX_START_REPORT_FD", number, 1) != 0) _exit(127);
    }
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    // An ignored SIGCHLD would stay ignored across exec.
    signal(SIGCHLD, SIG_DFL);
    execl(executable, executable, roleOption, "-sname", name, static_cast<char*>(nullptr));
    _exit(127);
}

u32 WaitForRole(const char* role, const char* name, u32 steps, pid_t child) {
    for (u32 step = 0;; step++) {
        if (child > 0 && waitpid(child, nullptr, WNOHANG) == child) child = -1;
        u32 pid = FindServiceProcess(role, name);
        if (pid != 0 || step >= steps) return pid;
        Sleep(100);
    }
}

void KillWatchdogs(const char* name) {
    for (int i = 0; i < 10; i++) {
        u32 watchdog = FindServiceProcess(kRoleWatchdog, name);
        if (watchdog == 0) break;
        kill(static_cast<pid_t>(watchdog), SIGKILL);
        Sleep(100);
    }
    // One whose lock file is gone (run/ removed): found by its title, and
    // only when it runs this program under this user.
    FString_G title;
    title.Format("watch: %s", name);
    CMyList found;
    found.ownsData = false;
    FindProcessesByCmdLine(&found, title.CStr(), title.Length() + 1);
    for (CMyList::Node* n = found.head; n != nullptr; n = n->next)
        kill(static_cast<pid_t>(reinterpret_cast<uintptr_t>(n->data)), SIGKILL);
    // A killed watchdog cannot remove its file itself.
    FString_G path;
    ServiceLockPath(GetServiceLockDirectory(), kRoleWatchdog, name, &path);
    RemoveFreeLockFile(path.CStr());
}

bool ProcessHasEnded(u32 pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return true;
    char text[512];
    const size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = 0;
    // The state follows the command name, which is in parentheses and may
    // itself hold any character.
    const char* name = std::strrchr(text, ')');
    return name == nullptr || name[1] == 0 || name[2] == 'Z' || name[2] == 'X';
}

StartOutcome StartServiceProcess(const char* executable, const char* name, u32 timeoutMs, FString* text) {
    text->Empty();
    int fds[2];
    if (!OpenStartReportPipe(fds)) {
        // Without a pipe only the service's lock tells that it came up.
        pid_t child = StartRoleProcess(executable, "-service", name);
        return WaitForRole(kRoleService, name, 150, child) != 0 ? StartOutcome::kReady : StartOutcome::kEnded;
    }
    pid_t child = StartRoleProcess(executable, "-service", name, fds[1]);
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        text->SetCStr("fork failed");
        return StartOutcome::kFailed;
    }
    const StartOutcome outcome = ReadStartReport(fds[0], timeoutMs, text);
    // The child detaches (daemon) at once: its first process ends soon.
    waitpid(child, nullptr, 0);
    return outcome;
}

namespace {

void StartFailureNotePath(const char* name, FString_G* path) {
    path->Format("%s%s.startfailed", GetServiceLockDirectory(), name);
}

}  // namespace

void WriteStartFailureNote(const char* name, const char* text) {
    FString_G path;
    StartFailureNotePath(name, &path);
    // Read by the starting program: it sees the whole note or none.
    RemoveTemporariesBeside(path.CStr());
    const size_t length = strlen(text);
    ReplaceFileWith(path.CStr(), 0644, [&](CMyStream* out) { return out->Write(text, static_cast<u32>(length)) == length; });
}

bool ReadStartFailureNote(const char* name, FString* text) {
    FString_G path;
    StartFailureNotePath(name, &path);
    const int fd = open(path.CStr(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got <= 0) return false;
    text->Assign(buffer, static_cast<u32>(got));
    return true;
}

void RemoveStartFailureNote(const char* name) {
    FString_G path;
    StartFailureNotePath(name, &path);
    unlink(path.CStr());
}
