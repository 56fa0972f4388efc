// One journaled transaction over a set of installation files.

#include "unpack/update/UpdateTransaction.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "core/winport/TemporaryBeside.h"
#include "unpack/update/UpdateJournal.h"
#include "unpack/update/UpdatePaths.h"

namespace {

// One file on its way into the installation.
struct PendingFile {
    char target[PATH_MAX];
    char temp[PATH_MAX + 24];
    int fd = -1;
};

} // namespace

bool InstallFilesAsOne(const char* installDir, const char* const* names, u64 count, UpdateContentWriter write,
                       void* context) {
    // An install that an earlier run left unfinished is finished (or undone)
    // first: its journal would otherwise be overwritten by this one.
    if (RecoverUpdateInstall(installDir) == kUpdateRecoveryFailed)
        return false;
    if (count == 0)
        return true;
    PendingFile* pending = new PendingFile[count];
    UpdateJournalEntry* journal = new UpdateJournalEntry[count];
    bool ok = true;
    for (u64 i = 0; i < count && ok; i++) {
        ok = ResolveUpdateTarget(installDir, names[i], pending[i].target, sizeof pending[i].target);
        journal[i].name = names[i];
        journal[i].suffix[0] = 0;
    }
    ok = ok && WriteUpdateJournal(installDir, false, journal, count);
    if (!ok) {
        delete[] journal;
        delete[] pending;
        return false;
    }
    UpdateInstallStep("prepared");
    // Every content goes into a temporary file beside its target and onto
    // the disk.
    u64 written = 0;
    for (; written < count && ok; written++) {
        PendingFile& file = pending[written];
        if (!CreateUpdateParents(file.target) ||
            (file.fd = CreateTemporaryBeside(file.target, file.temp, sizeof file.temp, 0600)) < 0) {
            ok = false;
            break;
        }
        memcpy(journal[written].suffix, file.temp + strlen(file.target) + 1, kTemporaryBesideSuffixLength + 1);
        ok = write(context, written, file.target, file.fd) && fsync(file.fd) == 0;
        UpdateInstallStep("written");
    }
    // Only a journal that names every whole temporary file lets the install
    // go forward after a kill.
    ok = ok && WriteUpdateJournal(installDir, true, journal, count);
    if (!ok) {
        for (u64 i = 0; i < written; i++)
            AbandonTemporaryBeside(pending[i].fd, pending[i].temp);
        RemoveUpdateJournal(installDir);
    } else {
        UpdateInstallStep("committed");
        for (u64 i = 0; i < count; i++) {
            if (!CommitTemporaryBeside(pending[i].fd, pending[i].temp, pending[i].target))
                ok = false;
            UpdateInstallStep("renamed");
        }
        RemoveUpdateJournal(installDir);
        UpdateInstallStep("done");
    }
    delete[] journal;
    delete[] pending;
    return ok;
}
