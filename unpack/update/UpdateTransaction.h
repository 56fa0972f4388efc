#pragma once
// Replacing a set of files of an installation as one transaction: a package
// install, or the roll-back to the backed-up version. The journal
// (UpdateJournal.h) makes a kill leave the set all old or, once the next
// run has read the journal, all new.

#include <sys/types.h>

#include "core/winport/WinTypes.h"

// Puts the content of file index into fd, an open temporary file beside
// target, and gives it its mode; false when that fails.
using UpdateContentWriter = bool (*)(void* context, u64 index, const char* target, int fd);

// Installs the count files names (relative to installDir; each checked by
// ResolveUpdateTarget) as one transaction: an install an earlier run left
// unfinished is finished first; then every content goes to a temporary file
// beside its target and onto the disk, the journal names them all, and only
// then are they renamed into place. False, nothing replaced, when a target
// cannot be resolved, written or journaled; false too when a rename fails
// (files renamed before it stay new).
bool InstallFilesAsOne(const char* installDir, const char* const* names, u64 count, UpdateContentWriter write,
                       void* context);
