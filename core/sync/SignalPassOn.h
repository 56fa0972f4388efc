#pragma once
// For a fault handler that catches only the faults it is responsible for:
// hands any other fault on as if the handler had never been installed.

#include <signal.h>

// Calls the action that was installed before (previous) for signal; with
// none (default or ignore), puts the default action back so that the fault,
// run again on return, ends the process, and raises a signal that was sent
// rather than caused by a fault again (it arrives once the handler has
// returned). Safe in a signal handler.
void PassSignalOn(const struct sigaction& previous, int signal, siginfo_t* info, void* context);
