#pragma once
// The watchdog process of a service name ("-watchdog"): it detaches, holds
// its own lock file, and whenever the service process has vanished starts a
// new one after the pause of RestartBackoff. An orderly stop kills the
// watchdog before the service ends, so only a crash leads to a restart.

#include "service/framework/ProcessTitle.h"

// Runs the watchdog; never returns. The title area becomes "watch: <name>".
[[noreturn]] void RunWatchdog(const char* executable, const char* name, const ProcessTitleArea& titleArea);
