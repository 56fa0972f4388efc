#include "core/sync/FatalStop.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/sync/FMutex.h"

namespace {

FMutex& FatalMutex() {
    // Function-local static: created once on first use, thread-safe, and
    // destroyed at process exit.
    static FMutex mutex;
    return mutex;
}

void WriteReason(const char* why) {
    // write(2) only: the heap or a stdio lock may be what is damaged.
    static const char kPrefix[] = "fatal stop: ";
    ssize_t ignored = write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
    if (why != nullptr)
        ignored = write(STDERR_FILENO, why, strlen(why));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
}

} // namespace

void LockFatalMutex() { FatalMutex().Lock(); }

void FatalStop(const char* why) noexcept {
    // Put SIGABRT back to its default action first, so that nothing below
    // (not even an exception escaping into std::terminate) can reach a
    // handler of the program, the crash guard included.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGABRT, &dfl, nullptr);

    try {
        // A caller that took the fatal mutex itself, or a fatal stop raised
        // while the mutex was being taken here (its owner word found
        // overwritten), goes straight on: locking again would hang.
        FMutex& fatal = FatalMutex();
        if (!fatal.IsHeldByCaller()) {
            // Never released: any other thread that reaches a fatal stop now
            // waits here until the process is gone.
            fatal.Lock();
        }
    } catch (...) {
        // The mutex could not be made: stop without it.
    }
    WriteReason(why);

    sigset_t abrt;
    sigemptyset(&abrt);
    sigaddset(&abrt, SIGABRT);
    pthread_sigmask(SIG_UNBLOCK, &abrt, nullptr);
    abort();
}
