// Starting child processes without a shell, and collecting or ending them.

#include "core/winport/RunCommand.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/containers/CStringTokens.h"
#include "core/text/MyPrintf.h"
#include "core/winport/FileFind.h"
#include "core/winport/TextHelpers.h"

namespace {

constexpr u32 kCommandSize = 4096;
constexpr u32 kMaxArguments = 256;
constexpr u32 kPathSize = 4096;

// Everything the child needs, built before fork: after fork in a threaded
// process only async-signal-safe calls may run until exec.
struct ChildPlan {
    char command[kCommandSize];
    char* argv[kMaxArguments + 1];
    char program[kPathSize];
    bool found; // program names something to execute
};

bool IsExecutableFile(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode) && access(path, X_OK) == 0;
}

// The program to execute: the first argument when it holds "/", "./name"
// when a file of that name is in the current directory, else the first
// executable name in PATH.
bool ResolveProgram(const char* name, char* program) {
    if (std::strchr(name, '/') != nullptr)
        return MySnprintf(program, kPathSize, "%s", name) < static_cast<int>(kPathSize);
    if (FileExistsF(nullptr, "%s", name))
        return MySnprintf(program, kPathSize, "./%s", name) < static_cast<int>(kPathSize);
    const char* path = std::getenv("PATH");
    if (path == nullptr || *path == 0)
        path = "/bin:/usr/bin";
    while (true) {
        const char* end = std::strchr(path, ':');
        u64 length = end != nullptr ? static_cast<u64>(end - path) : std::strlen(path);
        // An empty PATH entry stands for the current directory.
        int written = length == 0 ? MySnprintf(program, kPathSize, "%s", name)
                                  : MySnprintf(program, kPathSize, "%.*s/%s", static_cast<int>(length), path, name);
        if (written < static_cast<int>(kPathSize) && IsExecutableFile(program))
            return true;
        if (end == nullptr)
            return false;
        path = end + 1;
    }
}

bool BuildPlan(ChildPlan* plan, const char* format, va_list args) {
    MyVsnprintf(plan->command, sizeof plan->command, format, args);
    // Blanks and tabs separate arguments, double quotes group them; no shell.
    u64 count = SplitQuotedInPlace(plan->argv, kMaxArguments, plan->command, " \t", nullptr, true);
    plan->argv[count] = nullptr;
    if (count == 0)
        return false;
    BackslashesToSlashes(plan->argv[0]);
    plan->found = ResolveProgram(plan->argv[0], plan->program);
    return true;
}

void SetSignalAction(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Makes child processes waitable again when SIGCHLD is ignored.
void UnignoreChildSignal() {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_IGN)
        SetSignalAction(SIGCHLD, SIG_DFL);
}

// Runs in the child: async-signal-safe calls only.
[[noreturn]] void ExecPlan(const ChildPlan& plan, bool ignoreHangup) {
    if (ignoreHangup)
        SetSignalAction(SIGHUP, SIG_IGN);
    setsid();
    if (plan.found)
        execv(plan.program, plan.argv);
    _exit(127);
}

int WaitForExit(pid_t pid) {
    int status = 0;
    pid_t got;
    do
        got = waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    if (got != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int RunCommandLine(u32 wait, u32 flags, const char* format, ...) {
    auto* plan = static_cast<ChildPlan*>(std::malloc(sizeof(ChildPlan)));
    if (plan == nullptr)
        return (flags & RUN_RETURN_PID) != 0 ? 0 : ENOMEM;
    va_list args;
    va_start(args, format);
    bool hasProgram = BuildPlan(plan, format, args);
    va_end(args);
    if (!hasProgram)
        plan->found = false;

    int result;
    if ((flags & RUN_RETURN_PID) != 0 || wait != 0) {
        bool returnPid = (flags & RUN_RETURN_PID) != 0;
        UnignoreChildSignal();
        pid_t pid = fork();
        if (pid == 0)
            ExecPlan(*plan, returnPid);
        if (pid < 0)
            result = returnPid ? 0 : errno;
        else
            result = returnPid ? static_cast<int>(pid) : WaitForExit(pid);
    } else {
        // Detached: a middle child starts the program and ends at once; it
        // is reaped here, so the program is nobody's child and no SIGCHLD
        // setting of the process is needed to avoid a zombie.
        pid_t middle = fork();
        if (middle == 0) {
            pid_t program = fork();
            if (program == 0)
                ExecPlan(*plan, true);
            _exit(program < 0 ? 1 : 0);
        }
        if (middle < 0) {
            result = errno;
        } else {
            WaitForExit(middle);
            result = 0;
        }
    }
    std::free(plan);
    return result;
}

BOOL GetExitCodeProcess(u64 process, u32* code) {
    int status = 0;
    pid_t got = process > 0 && process <= 0x7fffffff ? waitpid(static_cast<pid_t>(process), &status, WNOHANG) : -1;
    if (got == 0)
        *code = STILL_ACTIVE;
    else if (got > 0 && WIFEXITED(status))
        *code = static_cast<u32>(WEXITSTATUS(status));
    else
        *code = 0xFFFFFFFFu;
    return TRUE;
}

BOOL TerminateProcess(u64 process) {
    if (process == 0 || process > 0x7fffffff)
        return FALSE;
    return kill(static_cast<pid_t>(process), SIGTERM) == 0 ? TRUE : FALSE;
}
