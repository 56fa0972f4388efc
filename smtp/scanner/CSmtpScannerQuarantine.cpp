// Quarantine copies of the scanning core: a blocked or infected body, or a
// spam mail, copied into the quarantine directory under a new numbered name
// with one entry in "quarantine.log".

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/containers/HeapCString.h"
#include "core/winport/TempNames.h"
#include "core/winport/TemporaryBeside.h"
#include "service/dirs/WorkingDirectories.h"
#include "smtp/scanner/CSmtpScannerCore.h"
#include "smtp/scanner/QuarantineLog.h"
#include "streams/log/CZvLogFile.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

volatile i32 g_quarantineCounter = 0;

// Writes the whole body beside its final place, then gives it the next
// free number: a numbered copy is always whole, and what a killed run
// leaves behind is a temporary file that the next start removes. The
// numbered path (or the temporary one of a failed copy) goes to path
// (kPathSize bytes). kCopyNotCreated when not even the
// temporary file could be made, kCopyFailed when writing or naming failed.
enum CopyResult { kCopyDone, kCopyNotCreated, kCopyFailed };

constexpr size_t kPathSize = 300;

CopyResult WriteQuarantineCopy(FString_G& directory, CMyStream* body, char* path) {
    FString_G base;
    base.AssignFString(directory);
    if (base.Length() > 0 && base.Data()[base.Length() - 1] != '/') base.AppendCString("/");
    base.AppendCString(kQuarantineCopyBase);
    char temp[kPathSize];
    int fd = CreateTemporaryBeside(base.CStr(), temp, sizeof temp, 0600);
    if (fd < 0 && errno == ENOENT && CreateDirectoryTree(directory.CStr()))
        fd = CreateTemporaryBeside(base.CStr(), temp, sizeof temp, 0600);
    if (fd < 0) return kCopyNotCreated;
    bool copied;
    {
        CMyStreamHandle file(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), CMyStreamHandle::kNotOwned);
        copied = body->Seek(0, 0) == 0;
        if (copied) {
            const u64 size = body->GetSize();
            copied = body->CopyTo(&file, size) == size && file.Flush() >= 0;
        }
    }
    memcpy(path, temp, strlen(temp) + 1);
    if (!copied) {
        AbandonTemporaryBeside(fd, temp);
        return kCopyFailed;
    }
    return CommitNumberedFile(&g_quarantineCounter, directory.CStr(), "qu", fd, temp, path) ? kCopyDone
                                                                                             : kCopyFailed;
}

}  // namespace

void CSmtpScannerCore::CopyToQuarantine(char** verdict, const char* reason, CMyStream* body, const char* name) {
    ConfigSnapshot* current = ConfigSnapshot::AcquireCurrent();
    FString_G directory;
    directory.SetCStr(current != nullptr ? SnapshotText(current->dirs.quarantine) : "");
    ConfigSnapshot::ReleaseRef(current);
    if (directory.Length() == 0) directory.SetCStr("quarantine/");
    FString_G logPath;
    logPath.AssignFString(directory);
    logPath.AppendCString("quarantine.log");
    const int log = open(logPath.CStr(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log < 0) {
        Log(LOGT_WARN, "can't open/create '%s'", logPath.CStr());
        return;
    }
    char path[kPathSize] = {};
    const CopyResult copied = WriteQuarantineCopy(directory, body, path);
    if (copied != kCopyDone) {
        // Half a copy is no copy: nothing in the log, no mark.
        close(log);
        if (copied == kCopyFailed) Log(LOGT_WARN, "quarantine copy '%s' failed", path);
        return;
    }
    FString_G entry;
    FormatQuarantineEntry(entry, reason, path, name);
    // One write per entry: entries of concurrent copies never interleave.
    const bool logged = write(log, entry.Data(), entry.Length()) == static_cast<ssize_t>(entry.Length());
    close(log);
    if (!logged) Log(LOGT_WARN, "can't write '%s'", logPath.CStr());
    if (*verdict != nullptr && **verdict != 0) AppendHeapString(verdict, ",");
    AppendHeapString(verdict, "copied-to-quarantine");
}
