#pragma once
// The service framework: one executable plays every role of a System V
// style service, chosen by its first argument.
//   control commands: "-install", "-remove", "-start", "-stop", "-restart",
//     "-status", "-control <value>" and "-reloadcfg", "-reloadvdb",
//     "-reloadsdb", "-reloadudb" (each when its option flag is set); they end
//     the process with their status;
//   "-service": the service process, which runs the main object's Run;
//   "-watchdog": restarts the service when it vanishes.
// The roles find each other through lock files (ServiceLockFile.h) in the
// "run/" directory of the installation; signals carry reload and stop
// requests to the service process.

#include "core/winport/WinTypes.h"

class CZvServiceMain;

// Handles the command line for object. The first argument is compared
// without regard to case, a leading "/" counting as "-"; "-sname <name>"
// anywhere selects the service name (default serviceName) and leaves the
// list. Returns 0 for a command line it does not handle (the caller prints
// the usage), 1 when the service process has run and stopped; control
// commands and the watchdog end the process themselves.
int RunServiceFramework(CZvServiceMain* object, int argc, char** argv, const char* serviceName,
                        const char* displayName, u32 options);

// The directory of the lock files: "<installation directory>run/".
const char* GetServiceLockDirectory();

// The verified process of role (kRoleService or kRoleWatchdog) for the
// service name; 0 when none runs.
u32 FindServiceProcess(const char* role, const char* name);
