#pragma once
// The redo journal that makes the in-place trim of a log survive a kill.
//
// A trim moves the kept tail of a log to the front of the same file and cuts
// the file behind it; the file cannot be replaced by a copy because other
// processes (the watchdog, the tools) append to it through their own open
// handles. Before a byte is moved, the bytes about to be written are saved
// whole in "<log>.trim" beside the log: where they go (target), where the
// untouched rest of the log begins (source), their length, the bytes and a
// CRC-32 over all of it. A kill during the move leaves that journal; the
// next trim or the next open of the log writes the bytes again and goes on
// from there. Lines appended by others while the tail moves are carried
// along in further rounds, each saved in a journal of its own first.
//
// Trims and recoveries of one log exclude each other across processes by an
// exclusive flock on the log's descriptor; a log busy with another trim is
// left to that one.

#include "core/winport/WinTypes.h"

// Suffix of the journal beside the log.
constexpr const char* kLogTrimJournalSuffix = ".trim";

// Takes the exclusive trim lock of the log open as file, without waiting;
// false when another process holds it. The functions below expect it held.
bool LockLogTrim(HANDLE file);
void UnlockLogTrim(HANDLE file);

// Moves the text of the log from keep to its end to the front, cuts the
// file behind it and removes the journal. file is the log's open handle, in
// append mode (switched off while bytes move, on again after). True with
// the new size in *size; false when the log is busy with another trim or
// the journal cannot be written (nothing moved: the log is as it was) or a
// write failed (the journal stays for the next attempt; *size is the size
// of the file as it is then).
bool TrimLogJournaled(HANDLE file, const char* logPath, u64 keep, u64* size);

// What RecoverLogTrim found.
enum LogTrimRecovery {
    kLogTrimNoJournal = 0,  // nothing was interrupted (or another trim is running)
    kLogTrimRedone = 1,     // an interrupted trim finished from its journal
    kLogTrimDiscarded = 2,  // a journal that is not whole: removed, log untouched
    kLogTrimFailed = -1     // the journal stays; the next attempt tries again
};

// Finishes a trim of the log at logPath (open as file) that a kill
// interrupted, and removes its journal and any half-written one.
LogTrimRecovery RecoverLogTrim(HANDLE file, const char* logPath);

// Test seam: when set, called with the name of each step of a trim
// ("journaled", "moved" per block, "synced", "truncated", "done").
using LogTrimStepHook = void (*)(const char* step);
void SetLogTrimStepHook(LogTrimStepHook hook);
