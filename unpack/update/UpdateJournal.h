#pragma once
// The journal that makes the installation of a package one transaction.
//
// Before the first temporary file is made, the journal names every entry
// that will be written ("prepare"); when all temporary files are whole on
// the disk it is replaced by one that also names each temporary file
// ("commit"), and only then are they renamed over their targets. A kill at
// any point leaves a journal that the next run reads through
// RecoverUpdateInstall: a prepared install is rolled back (its temporary
// files removed, every target old), a committed one is completed (the
// remaining temporary files renamed, every target new). The journal is
// removed last.

#include "core/winport/TemporaryBeside.h"
#include "core/winport/WinTypes.h"

// Where the journal lives, relative to the installation directory.
constexpr const char* kUpdateJournalName = "update/install.journal";

// One entry of an install: its name in the package and, once the temporary
// file exists, the suffix of that file (empty before).
struct UpdateJournalEntry {
    const char* name;
    char suffix[kTemporaryBesideSuffixLength + 1];
};

// Writes the journal of installDir whole (temporary file, flush, rename,
// directory flush): "commit" when committed, else "prepare". False when it
// cannot be written.
bool WriteUpdateJournal(const char* installDir, bool committed, const UpdateJournalEntry* entries, u64 count);

// Removes the journal of installDir (and flushes its directory).
bool RemoveUpdateJournal(const char* installDir);

// What RecoverUpdateInstall found.
enum UpdateRecovery {
    kUpdateNoJournal = 0,     // nothing was interrupted
    kUpdateRolledBack = 1,    // a prepared install: its temporary files removed
    kUpdateCompleted = 2,     // a committed install: the rest of it renamed in
    kUpdateRecoveryFailed = -1 // the journal stays; the next run tries again
};

// Finishes an install of installDir that a kill interrupted, as described
// above, and removes its journal. A journal that cannot be read or that
// names an unsafe entry is left alone and reported as failed.
UpdateRecovery RecoverUpdateInstall(const char* installDir);

// The log line for what RecoverUpdateInstall found; null for kUpdateNoJournal.
const char* UpdateRecoveryText(UpdateRecovery done);

// Test seam: when set, called with the name of each step of an install
// ("prepared", "written", "committed", "renamed", "done").
using UpdateInstallStepHook = void (*)(const char* step);
void SetUpdateInstallStepHook(UpdateInstallStepHook hook);
void UpdateInstallStep(const char* step);
