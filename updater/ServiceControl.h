#pragma once
// The updater's view of the running service: its control commands (the
// service program's command line), the process that holds the service's
// lock file in run/, and the reload notice over the local remote-manager
// port.

#include "core/winport/WinTypes.h"

struct ProductEntry;
class CZvLogFile;

// Runs "<service program> <arguments>" and waits: its exit status (0-255),
// or -1 when it could not be run or ended by a signal.
i32 RunServiceProgram(const ProductEntry* product, const char* arguments);

// The process that holds the lock of "run/<service>.<role>.pid" and runs
// the product's service program; 0 when there is none.
u32 FindServiceProcessId(const ProductEntry* product, const char* role);

// Sends "SERVICE RELOAD <kind>" to 127.0.0.1:port in the remote-manager
// protocol (greeting "220 ", answer 230, then QUIT); tries times in all,
// 1000 ms apart. 0 done; -1 no connection or greeting; -2 the command was
// not answered with 230 (the last line read goes to lastLine, 8192 bytes).
i32 SendReloadNotice(u16 port, const char* kind, u32 tries, char* lastLine);
