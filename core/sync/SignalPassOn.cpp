#include "core/sync/SignalPassOn.h"

void PassSignalOn(const struct sigaction& previous, int signal, siginfo_t* info, void* context) {
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // Ignoring a fault would run the faulting instruction forever.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // A fault runs its instruction again on return; a sent signal has to be
    // raised again. The signal stays blocked until the handler returns, so
    // this one arrives then, under the default action.
    if (info == nullptr || info->si_code <= 0) raise(signal);
}
