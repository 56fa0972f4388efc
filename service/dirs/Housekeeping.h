#pragma once
// File-system housekeeping of the service: the daily trimming of the log
// directories (done by the program's own "-trimdir" tool in a separate
// process) and switching core dumps on when the configuration asks for it.

#include "core/winport/WinTypes.h"

// The daily trim job of one log section ("log/log_global" ...): with the
// current snapshot, reads the section's "path" and "maxdirsize" (size with
// unit, default 2048 MiB) and, when the size is not 0, starts detached
// "<executable> -trimdir -slow -d <path><pattern> -s <size>B -bz2dir 10" and
// logs it on the global log. A missing section, an empty path or a path that
// could reach outside its directory ("..", a double quote) is logged and
// starts nothing. Returns true when the trim process was started.
bool TrimLogDirectory(const char* sectionPath, const char* pattern);

// Run once on a pool thread right after start-up: logs "Startup complete,
// ready for requests" and, when the top-level key "coredumps_compress_to"
// of the current snapshot names a directory (relative to
// installDirectory), compresses the first "core.*" file of
// installDirectory with bzip2 into "<directory>/<host>-<file>.bz2" (written
// under a "-tmp" name, then renamed), deletes every further "core.*" file
// and, after success, the dump itself. Problems are logged on the global log.
void StartupCompleteTask(const char* installDirectory);

// Raises the core-file size limit to unlimited unless soft and hard limit
// are both non-zero already; logs the outcome on the global log.
void EnableCoreDumps();
