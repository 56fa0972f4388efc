#include "service/main/ServiceClientTools.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/strings/FString.h"
#include "core/winport/ThreadClock.h"
#include "service/framework/ServiceFramework.h"
#include "service/framework/ServiceLockFile.h"
#include "service/framework/ServiceProcesses.h"
#include "service/log/FZvLogD.h"
#include "service/main/ServiceClientHooks.h"

ServiceClientHooks g_serviceClientHooks;

namespace {

constexpr u32 kMinSoftShutdownSeconds = 180;
// The tool waits in tenths of a second, counted in 32 bits.
constexpr u32 kMaxSoftShutdownSeconds = 0xFFFFFFFFu / 10;

}  // namespace

bool ReadHiddenLine(char* buffer, u32 size) {
    termios saved;
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        // Characters one by one, no echo; Ctrl-C arrives as a byte.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    u32 length = 0;
    bool ok = true;
    while (length + 1 < size) {
        char c;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n != 1 || c == 3) {
            ok = false;
            break;
        }
        if (c == '\r' || c == '\n') break;
        buffer[length++] = c;
    }
    if (size != 0) buffer[ok ? length : 0] = 0;
    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return ok;
}

int RunPasswordTool(int argc, char** argv) {
    const char* user = argv[2];
    char first[256];
    char second[256];
    const char* password = argc > 3 ? argv[3] : nullptr;
    // An empty word is far more often a variable left unset than a wish to
    // remove the password, which would refuse the user's every login: that
    // takes the prompt.
    if (password != nullptr && password[0] == 0) {
        std::printf("Password was not changed: the password given is empty (to remove the password of %s, whose "
                    "logins are then refused, enter an empty password twice at the prompt of -passwd %s)\r\n",
                    user, user);
        return 1;
    }
    if (password == nullptr) {
        std::printf("User %s, enter new password: ", user);
        std::fflush(stdout);
        bool read = ReadHiddenLine(first, sizeof first);
        if (read) {
            std::printf("\r\nUser %s, retype new password: ", user);
            std::fflush(stdout);
            read = ReadHiddenLine(second, sizeof second);
        }
        if (!read) {
            std::printf("\r\nPassword-change aborted.\r\n");
            return 1;
        }
        std::printf("\r");
        if (strcmp(first, second) != 0) {
            std::printf("Passwords do not match\r\n");
            return 1;
        }
        password = first;
    }
    std::fflush(stdout);
    g_zvlogGlobal.SetConsoleOutput();
    const bool ok = g_serviceClientHooks.setPassword != nullptr && g_serviceClientHooks.setPassword(user, password);
    // The typed password leaves no copy behind.
    explicit_bzero(first, sizeof first);
    explicit_bzero(second, sizeof second);
    // Two empty entries at the prompt remove the user's password: what that
    // means for the next login is said, not left to be found at the console.
    if (ok && password[0] == 0)
        std::printf("%s has no password now: its logins are refused until one is set (-passwd %s)\r\n", user, user);
    return ok ? 0 : 1;
}

int RunSoftShutdownTool(int argc, char** argv, const char* serviceName) {
    u32 seconds = kMinSoftShutdownSeconds;
    if (argc > 2) {
        // A time-out that is no number of seconds ("3m", "-5", a typo) stops
        // nothing: read as 180 or as a wrapped-around number it would stop
        // the service on a time-out the caller never asked for.
        const char* text = argv[2];
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = text[0] >= '0' && text[0] <= '9' ? strtoull(text, &end, 10) : 0;
        if (end == nullptr || *end != 0 || errno != 0 || value > kMaxSoftShutdownSeconds) {
            std::printf("Time-out '%s' is not a number of seconds from 0 to %u - nothing was sent to the service\r\n",
                        text, kMaxSoftShutdownSeconds);
            return 1;
        }
        seconds = static_cast<u32>(value);
    }
    if (seconds < kMinSoftShutdownSeconds) seconds = kMinSoftShutdownSeconds;
    g_zvlogGlobal.SetConsoleOutput();
    std::printf("Initiate soft shutdown - this will take a while (timeout %u seconds)...\r\n", seconds);
    std::fflush(stdout);
    // The service answers before its last steps: a "-start" right after
    // the tool would find it still running.
    const u32 pid = FindServiceProcess(kRoleService, serviceName);
    FString_G why;
    if (g_serviceClientHooks.softShutdown != nullptr && g_serviceClientHooks.softShutdown(seconds, &why)) {
        for (u32 step = 0; pid != 0 && step < seconds * 10; step++) {
            if (FindServiceProcess(kRoleService, serviceName) != pid && ProcessHasEnded(pid)) break;
            Sleep(100);
        }
        if (pid != 0 && !ProcessHasEnded(pid)) {
            std::printf("Shutdown requested, but service %s (pid = %u) still runs after %u seconds\r\n", serviceName,
                        pid, seconds);
            return 1;
        }
        // Each line ends with a line feed: a bare "\r" left the words for
        // the shell's prompt to overwrite.
        std::printf("Shutdown FINISHED\r\n");
        return 0;
    }
    if (why.Length() == 0) {
        if (pid == 0)
            why.Format("service %s is not running", serviceName);
        else
            why.Format("service %s (pid = %u) runs, but nothing answered on its remote-manager port (a service in "
                       "another network namespace answers only there)",
                       serviceName, pid);
    }
    // The service's own refusal comes as a "Cause:" line of its own, as the
    // other tools give it.
    if (strncmp(why.CStr(), "Cause: ", 7) == 0)
        std::printf("Shutdown DENIED\r\n%s\r\n", why.CStr());
    else
        std::printf("Shutdown DENIED - %s\r\n", why.CStr());
    return 1;
}
