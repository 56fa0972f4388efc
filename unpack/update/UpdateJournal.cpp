// The install journal: writing it whole, and finishing or undoing the
// install it describes after a kill.

#include "unpack/update/UpdateJournal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/winport/DirectorySync.h"
#include "streams/stream/ReplaceFileWith.h"
#include "unpack/update/UpdatePaths.h"
#include "unpack/update/UpdateSignature.h"

namespace {

constexpr const char kPrepared[] = "ZVUPJOURNAL prepare\n";
constexpr const char kCommitted[] = "ZVUPJOURNAL commit\n";
// A journal names entries of one package: far below this.
constexpr u64 kJournalLimit = 16ull << 20;

UpdateInstallStepHook g_stepHook = nullptr;

bool JournalPath(const char* installDir, char* out, size_t size) {
    return ResolveUpdateTarget(installDir, kUpdateJournalName, out, size);
}

bool IsSuffix(const char* text, size_t length) {
    if (length != kUpdateTempSuffixLength)
        return false;
    for (size_t i = 0; i < length; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}

// Removes every "<base>.<suffix>" beside target: the temporary files an
// interrupted install made for it, whatever their suffix.
bool RemoveTemporariesOf(const char* target) {
    const char* slash = strrchr(target, '/');
    if (slash == nullptr)
        return false;
    char dir[PATH_MAX];
    size_t dirLength = slash == target ? 1 : static_cast<size_t>(slash - target);
    if (dirLength >= sizeof dir)
        return false;
    memcpy(dir, target, dirLength);
    dir[dirLength] = 0;
    const char* base = slash + 1;
    size_t baseLength = strlen(base);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    bool ok = true;
    bool removed = false;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strncmp(name, base, baseLength) != 0 || name[baseLength] != '.' ||
            !IsSuffix(name + baseLength + 1, strlen(name + baseLength + 1)))
            continue;
        struct stat st;
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (unlinkat(dirfd(d), name, 0) == 0)
            removed = true;
        else
            ok = false;
    }
    if (removed)
        ok = fsync(dirfd(d)) == 0 && ok;
    closedir(d);
    return ok;
}

} // namespace

void SetUpdateInstallStepHook(UpdateInstallStepHook hook) { g_stepHook = hook; }

void UpdateInstallStep(const char* step) {
    if (g_stepHook != nullptr)
        g_stepHook(step);
}

bool WriteUpdateJournal(const char* installDir, bool committed, const UpdateJournalEntry* entries, u64 count) {
    char path[PATH_MAX];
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
    if (unlink(path) != 0 && errno != ENOENT)
        return false;
    return SyncDirectoryOf(path);
}

UpdateRecovery RecoverUpdateInstall(const char* installDir) {
    char path[PATH_MAX];
    if (!JournalPath(installDir, path, sizeof path))
        return kUpdateRecoveryFailed;
    struct stat st;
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
    u64 position = committed ? strlen(kCommitted) : prepared ? strlen(kPrepared) : size;
    // Every record is checked before anything is touched.
    for (int pass = 0; pass < 2 && ok; pass++) {
        for (u64 at = position; at < size && ok;) {
            const char* record = text + at;
            const char* end = static_cast<const char*>(memchr(record, 0, size - at));
            const char* tab = end != nullptr ? static_cast<const char*>(memchr(record, '\t', end - record)) : nullptr;
            char target[PATH_MAX];
            if (tab == nullptr || !(tab == record || IsSuffix(record, tab - record)) ||
                !ResolveUpdateTarget(installDir, tab + 1, target, sizeof target)) {
                ok = false;
                break;
            }
            at = static_cast<u64>(end - text) + 1;
            if (pass == 0)
                continue;
            // Committed: every temporary file is whole on the disk, so the
            // install goes forward; one already renamed is gone.
            if (committed && tab != record) {
                char temp[PATH_MAX + kUpdateTempSuffixLength + 2];
                size_t length = strlen(target);
                if (length + 2 + kUpdateTempSuffixLength > sizeof temp) {
                    ok = false;
                    break;
                }
                memcpy(temp, target, length);
                temp[length] = '.';
                memcpy(temp + length + 1, record, kUpdateTempSuffixLength);
                temp[length + 1 + kUpdateTempSuffixLength] = 0;
                if (lstat(temp, &st) == 0)
                    ok = S_ISREG(st.st_mode) && rename(temp, target) == 0 && SyncDirectoryOf(target);
                else
                    ok = errno == ENOENT;
            }
            ok = RemoveTemporariesOf(target) && ok;
        }
    }
    free(data);
    if (!ok || !RemoveUpdateJournal(installDir))
        return kUpdateRecoveryFailed;
    return committed ? kUpdateCompleted : kUpdateRolledBack;
}
