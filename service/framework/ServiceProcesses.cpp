#include "service/framework/ServiceProcesses.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/strings/FString.h"
#include "core/winport/ThreadClock.h"
#include "service/framework/ServiceFramework.h"
#include "service/framework/ServiceLockFile.h"

pid_t StartRoleProcess(const char* executable, const char* roleOption, const char* name) {
    pid_t child = fork();
    if (child != 0) return child;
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
