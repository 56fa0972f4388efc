#pragma once
// The spool file a download thread keeps open between its downloads, with
// no name. A body written over pages the file already has costs the file
// system a copy; a new file costs it fresh pages, their buffer heads and
// block reservations, and the file's removal as much again: together about
// a third of the processor time of a scanned 10 MiB download. The kept
// file has no name (its name went at the end of the download that made it,
// as every spool file's does), so nothing of it stays in the directory; it
// goes when its thread ends, and with the process.

#include "core/winport/WinTypes.h"
#include "streams/ffile/FFile.h"

// The largest file a thread keeps; a larger one is closed as before.
inline constexpr u64 kThreadSpoolFileKeepLimit = 32ull << 20;

// Hands the thread's kept file to file (no name; both positions 0; the
// bytes of the last download still in it) and returns a second descriptor
// of it, read-only with a position of its own, for the engine. -1 when the
// thread keeps none (or no second descriptor can be made): a new spool file
// must be created.
i32 TakeThreadSpoolFile(FFile& file);

// Keeps the descriptor of file, whose name is already removed, for the
// thread's next download when it is not larger than the limit and the
// thread keeps none yet; otherwise closes it. file is closed afterwards.
void KeepThreadSpoolFile(FFile& file);

// Closes the thread's kept file, if any.
void DropThreadSpoolFile();
