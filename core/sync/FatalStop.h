#pragma once
// The fatal stop: how the common library ends the process on states that only
// memory corruption or a misused lock can reach (a damaged string-pool block,
// an FMutex locked twice or released unowned, a failed self-check).
//
// The stop is a crash that no handler of the program catches: SIGABRT is put
// back to its default action and unblocked, then the process aborts, so the
// system writes a core dump where that is enabled and the watchdog restarts
// the service. It is never a recoverable error.

// Locks the process-wide fatal-stop mutex, creating it on first use
// (thread-safe, destroyed at process exit). The lock is never released: a
// second thread that reaches a fatal stop waits here until the process is
// gone.
void LockFatalMutex();

// Takes the fatal-stop mutex (unless the caller holds it already, after
// LockFatalMutex) and ends the process at once and abnormally.
// why is a short reason written as one line to stderr for whoever holds the
// core dump or a debugger; it may be null. Safe to call from any thread, also
// while the caller holds other locks; never returns and never throws.
[[noreturn]] void FatalStop(const char* why) noexcept;
