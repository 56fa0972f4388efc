#pragma once
// The spool file a download thread keeps open between its downloads, with
// no name, emptied: a new file costs the file system its creation and its
// removal, a kept one neither. The kept file has no name (its name went at
// the end of the download that made it, as every spool file's does), so
// nothing of it stays in the directory, and it holds no bytes (it is
// truncated when kept), so a finished download holds no disk however many
// threads wait; it goes when its thread ends, and with the process.

#include "core/winport/WinTypes.h"
#include "streams/ffile/FFile.h"

// The largest file a thread keeps; a larger one is closed as before.
inline constexpr u64 kThreadSpoolFileKeepLimit = 32ull << 20;

// Hands the thread's kept file to file (no name; both positions 0; empty)
// and returns a second descriptor
// of it, read-only with a position of its own, for the engine. -1 when the
// thread keeps none (or no second descriptor can be made): a new spool file
// must be created.
i32 TakeThreadSpoolFile(FFile& file);

// Keeps the descriptor of file, whose name is already removed, emptied, for
// the thread's next download when it is not larger than the limit and the
// thread keeps none yet; otherwise (or when it cannot be emptied) closes
// it. file is closed afterwards.
void KeepThreadSpoolFile(FFile& file);

// Closes the thread's kept file, if any.
void DropThreadSpoolFile();

// Tests that read what the last download spooled: the kept file keeps its
// bytes while set (false restores the emptying).
void SetKeptSpoolBytesForTest(bool keep);
