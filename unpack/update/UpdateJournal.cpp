// The install journal: writing it whole, and finishing or undoing the
// install it describes after a kill.

#include "unpack/update/UpdateJournal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/winport/DirectorySync.h"
#include "core/winport/TemporaryBeside.h"
#include "streams/stream/ReplaceFileWith.h"
#include "unpack/update/UpdatePaths.h"
#include "unpack/update/UpdateSignature.h"

namespace {

// Keeps a small record on disk from which an interrupted install can be finished or undone.
// WriteUpdateJournal writes a header line and one record per entry, and RecoverUpdateInstall
// parses that same layout, so the two must change together. The header line alone decides the
// direction: after the commit line the recorded temporary files are renamed over their targets,
// after the prepare line they are only removed. The journal itself is deleted once the records
// have been dealt with.
constexpr const char kPrepared[] = "ZVUPJOURNAL prepare\n";
constexpr const char kCommitted[] = "ZVUPJOURNAL commit\n";
// A journal names entries of one package: far below this.
constexpr u64 kJournalLimit = 16ull << 20;

UpdateInstallStepHook g_stepHook = nullptr;

bool JournalPath(const char* installDir, char* out, size_t size) {
    return ResolveUpdateTarget(installDir, kUpdateJournalName, out, size);
}

} // namespace

void SetUpdateInstallStepHook(UpdateInstallStepHook hook) { g_stepHook = hook; }

void UpdateInstallStep(const char* step) {
    if (g_stepHook != nullptr)
        g_stepHook(step);
}

bool WriteUpdateJournal(const char* installDir, bool committed, const UpdateJournalEntry* entries, u64 count) {
    char path[PATH_MAX];
    // The journal lies in a subdirectory that a fresh installation may not have yet, so its
    // parents are created first.
    if (!JournalPath(installDir, path, sizeof path) || !CreateUpdateParents(path))
        return false;
    return ReplaceFileWith(path, 0600, [&](CMyStream* out) {
        const char* head = committed ? kCommitted : kPrepared;
        if (out->Write(head, strlen(head)) != strlen(head))
            return false;
        // Each record: the suffix (maybe empty), a tab, the name, a zero
        // byte; names may hold any byte but zero.
        for (u64 i = 0; i < count; i++) {
            size_t suffix = strlen(entries[i].suffix);
            // The count includes the closing zero, which RecoverUpdateInstall searches for to find
            // the record's end. An empty suffix and the name bin/a make 7 bytes: the tab, 5
            // characters and the zero.
            size_t name = strlen(entries[i].name) + 1;
            if (out->Write(entries[i].suffix, suffix) != suffix || out->Write("\t", 1) != 1 ||
                out->Write(entries[i].name, name) != name)
                return false;
        }
        return out->Flush() >= 0;
    });
}

bool RemoveUpdateJournal(const char* installDir) {
    char path[PATH_MAX];
    if (!JournalPath(installDir, path, sizeof path))
        return false;
    // A journal that is already gone counts as removed, so the call can be repeated; the directory
    // is flushed even then.
    if (unlink(path) != 0 && errno != ENOENT)
        return false;
    return SyncDirectoryOf(path);
}

UpdateRecovery RecoverUpdateInstall(const char* installDir) {
    char path[PATH_MAX];
    if (!JournalPath(installDir, path, sizeof path))
        return kUpdateRecoveryFailed;
    // A journal whose own write was cut short was never in force.
    RemoveTemporariesBeside(path);
    struct stat st;
    // Only a missing journal means that nothing was interrupted; another error, such as denied
    // access, must not pass for that.
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? kUpdateNoJournal : kUpdateRecoveryFailed;
    u8* data = nullptr;
    u64 size = 0;
    if (!ReadUpdateFile(path, kJournalLimit, &data, &size))
        return kUpdateRecoveryFailed;
    const char* text = reinterpret_cast<const char*>(data);
    bool committed = size >= strlen(kCommitted) && memcmp(text, kCommitted, strlen(kCommitted)) == 0;
    bool prepared = size >= strlen(kPrepared) && memcmp(text, kPrepared, strlen(kPrepared)) == 0;
    bool ok = committed || prepared;
    // Records begin at byte 19 after the commit line and at byte 20 after the prepare line.
    // Without either line ok is already false, so both passes are skipped.
    u64 position = committed ? strlen(kCommitted) : prepared ? strlen(kPrepared) : size;
    // Every record is checked before anything is touched.
    for (int pass = 0; pass < 2 && ok; pass++) {
        for (u64 at = position; at < size && ok;) {
            const char* record = text + at;
            const char* end = static_cast<const char*>(memchr(record, 0, size - at));
            // The tab is searched only up to the record's own zero byte. The first one ends the
            // suffix, so further tabs belong to the name.
            const char* tab = end != nullptr ? static_cast<const char*>(memchr(record, '\t', end - record)) : nullptr;
            char target[PATH_MAX];
            if (tab == nullptr || !(tab == record || IsTemporaryBesideSuffix(record, static_cast<size_t>(tab - record))) ||
                !ResolveUpdateTarget(installDir, tab + 1, target, sizeof target)) {
                ok = false;
                break;
            }
            // A 7-byte record at byte 20 has its zero at 26, so the next one begins at 27.
            at = static_cast<u64>(end - text) + 1;
            if (pass == 0)
                continue;
            // Committed: every temporary file is whole on the disk, so the
            // install goes forward; one already renamed is gone.
            if (committed && tab != record) {
                char temp[PATH_MAX + kTemporaryBesideSuffixLength + 2];
                size_t length = strlen(target);
                // The 2 stands for the dot and the closing zero.
                if (length + 2 + kTemporaryBesideSuffixLength > sizeof temp) {
                    ok = false;
                    break;
                }
                memcpy(temp, target, length);
                temp[length] = '.';
                // A fixed length is copied, which relies on the suffix check above accepting no
                // other length.
                memcpy(temp + length + 1, record, kTemporaryBesideSuffixLength);
                temp[length + 1 + kTemporaryBesideSuffixLength] = 0;
                if (lstat(temp, &st) == 0)
                    ok = S_ISREG(st.st_mode) && rename(temp, target) == 0 && SyncDirectoryOf(target);
                else
                    ok = errno == ENOENT;
            }
            ok = RemoveTemporariesBeside(target) && ok;
        }
    }
    free(data);
    if (!ok || !RemoveUpdateJournal(installDir))
        return kUpdateRecoveryFailed;
    return committed ? kUpdateCompleted : kUpdateRolledBack;
}

const char* UpdateRecoveryText(UpdateRecovery done) {
    switch (done) {
    case kUpdateCompleted:
        return "Interrupted installation completed.";
    case kUpdateRolledBack:
        return "Interrupted installation rolled back.";
    case kUpdateRecoveryFailed:
        return "Interrupted installation could not be finished.";
    default:
        return nullptr;
    }
}
