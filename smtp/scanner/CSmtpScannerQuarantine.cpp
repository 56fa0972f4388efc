// Quarantine copies of the scanning core: a blocked or infected body, or a
// spam mail, copied into the quarantine directory under a new numbered name
// with one entry in "quarantine.log".

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/containers/HeapCString.h"
#include "core/winport/TempNames.h"
#include "smtp/scanner/CSmtpScannerCore.h"
#include "smtp/scanner/QuarantineLog.h"
#include "streams/log/CZvLogFile.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

volatile i32 g_quarantineCounter = 0;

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
    char path[260] = {};
    HANDLE handle = CreateNumberedFile(&g_quarantineCounter, directory.CStr(), "qu", path);
    if (handle == INVALID_HANDLE_VALUE) {
        close(log);
        return;
    }
    bool copied;
    {
        CMyStreamHandle file(handle, 0);
        copied = body->Seek(0, 0) == 0;
        if (copied) {
            const u64 size = body->GetSize();
            copied = body->CopyTo(&file, size) == size && file.Flush() >= 0;
        }
        copied = file.Close() && copied;
    }
    if (!copied) {
        // Half a copy is no copy: nothing in the log, no mark.
        unlink(path);
        close(log);
        Log(LOGT_WARN, "quarantine copy '%s' failed", path);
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
