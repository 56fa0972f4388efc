#pragma once
// The watchdog process of a service name ("-watchdog"): it detaches, holds
// its own lock file, and whenever the service process has vanished starts a
// new one after the pause of RestartBackoff. An orderly stop kills the
// watchdog before the service ends, so only a crash leads to a restart.

// Runs the watchdog; never returns. argv's bytes become the process title
// "watch: <name>".
[[noreturn]] void RunWatchdog(const char* executable, const char* name, int argc, char** argv);
