/*
 * Searches and edits an argument vector in place, and holds the error helpers that end a program
 * or describe a failure. Both option readers share one matching rule and one removal routine, so a
 * caller can strip known options one by one and treat what remains as plain arguments. The exit
 * hook is process-wide state, read once at the moment of exit.
 */
#include "core/winport/CmdLine.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h> // strcasecmp

#include "core/text/MyPrintf.h"

namespace {

// True when arg names the option; rewrites a leading "/" to "-".
bool MatchesOption(char* arg, const char* name) {
    if (name[0] == '-') {
        // The name "-port" matches "/PORT", which then reads "-PORT" in the vector. The argument
        // is changed even when the caller does not ask for removal.
        if ((arg[0] != '-' && arg[0] != '/') || strcasecmp(arg + 1, name + 1) != 0) return false;
        arg[0] = '-';
        return true;
    }
    return strcasecmp(arg, name) == 0;
}

// Drops n arguments at index i; the vector's closing null moves too when
// there is one.
void RemoveArgs(int* argc, char** argv, int i, int n) {
    // With *argc 5, i 1 and n 2, two pointers move from slots 3 and 4 to 1 and 2, *argc becomes 3
    // and slot 3 is set to null.
    memmove(argv + i, argv + i + n, static_cast<size_t>(*argc - i - n) * sizeof(char*));
    *argc -= n;
    argv[*argc] = nullptr;
}

std::atomic<FatalExitHook> g_fatalExitHook{nullptr};

} // namespace

const char* GetCmdLineOption(int* argc, char** argv, const char* name, u32 flags, const char* def) {
    // An option in last place has no value and is passed over, so def is returned.
    for (int i = (flags & kCmdLineFromArg0) ? 0 : 1; i + 1 < *argc; i++) {
        if (!MatchesOption(argv[i], name)) continue;
        // Fetched before the removal, which overwrites this slot.
        char* value = argv[i + 1];
        if (flags & kCmdLineRemove) RemoveArgs(argc, argv, i, 2);
        return value;
    }
    return def;
}

bool HasCmdLineSwitch(int* argc, char** argv, const char* name, u32 flags, bool def) {
    for (int i = (flags & kCmdLineFromArg0) ? 0 : 1; i < *argc; i++) {
        if (!MatchesOption(argv[i], name)) continue;
        if (flags & kCmdLineRemove) RemoveArgs(argc, argv, i, 1);
        return true;
    }
    return def;
}

void FatalExit(i32 status, const char* fmt, ...) {
    char message[1000];
    va_list args;
    va_start(args, fmt);
    int n = MyVsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    fputs(message, stdout);
    // The test of n comes first, as message[n - 1] would lie before the buffer for an empty
    // message.
    if (n <= 0 || message[n - 1] != '\n') fputc('\n', stdout);
    fflush(stdout);
    // Loaded once, so the pointer tested is the pointer called even if another thread changes the
    // hook.
    if (FatalExitHook hook = g_fatalExitHook.load()) hook(status, message);
    exit(status);
}

void SetFatalExitHook(FatalExitHook hook) { g_fatalExitHook.store(hook); }

char* FormatErrno(char* out, i32 error) {
    // Read before strerror_r, which may change errno itself.
    if (error == 0) error = errno;
    char text[200];
    // The GNU strerror_r returns the text, which may or may not be in text.
    const char* msg = strerror_r(error, text, sizeof text);
    if (msg == nullptr || *msg == 0) msg = "no error-string";
    // At most 11 characters for the number, 3 around it, 200 of text and the terminator make 215
    // bytes, within kFormatErrnoSize.
    snprintf(out, kFormatErrnoSize, "(%d) %.200s", error, msg);
    return out;
}

void ThrowBadAlloc() {
    throw std::bad_alloc();
}
