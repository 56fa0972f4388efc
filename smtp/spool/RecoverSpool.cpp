#include "smtp/spool/RecoverSpool.h"

#include <unistd.h>

#include "config/ConfigSnapshot.h"
#include "core/containers/CMyStringListT.h"
#include "core/winport/FileFind.h"
#include "smtp/spool/SmtpQueueServers.h"
#include "smtp/spool/SpoolFiles.h"
#include "smtp/spool/SpoolRewrite.h"

namespace {

// Scan attempts interrupted before a mail is released unscanned.
constexpr u32 kMaxScanRetries = 4;

// The plain files of directory whose names parse, collected before any
// rename so that renamed files are not met again; raises the counter above
// every counter seen. A changed mail that was being written beside its
// spool file is removed: the spool file still holds the mail as it was.
void ListSpoolFiles(const char* directory, CMyStringListT* names) {
    FString_G pattern;
    pattern.AssignCStr(directory);
    pattern.AppendCString("*");
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern.CStr(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        if (IsSpoolRewriteName(entry.cFileName)) {
            FString_G path;
            path.AssignCStr(directory);
            path.AppendCString(entry.cFileName);
            unlink(path.CStr());
            continue;
        }
        SpoolFileName name;
        if (!name.Parse(entry.cFileName)) continue;
        SmtpQueueServers::Instance().RaiseCounterAbove(name.counter);
        names->AddTail(entry.cFileName);
    } while (FindNextFileA(find, &entry));
    FindClose(find);
}

void RecoverDirectory(const char* directory, int queue) {
    CMyStringListT names;
    ListSpoolFiles(directory, &names);
    for (CMyStringListT::Node* node = names.head; node != nullptr; node = node->next) {
        SpoolFileName name;
        name.Parse(node->Text());
        FString_G path;
        path.AssignCStr(directory);
        path.AppendCString(node->Text());
        if (queue == 0) {
            unlink(path.CStr());
        } else if (queue == 1) {
            if (name.StateIs("wait") || name.StateIs("scan-retry")) continue;
            if (name.retries <= kMaxScanRetries) {
                ++name.retries;
                name.SetState("scan-retry");
                MoveSpoolFile(path.CStr(), kSpoolToSameDirectory, &name);
            } else {
                name.retries = 0;
                name.SetState("send");
                MoveSpoolFile(path.CStr(), kSpoolToOut, &name);
            }
        } else {
            if (name.StateIs("orig") || name.StateIs("wait")) continue;
            name.SetState("wait");
            MoveSpoolFile(path.CStr(), kSpoolToSameDirectory, &name);
        }
    }
}

}  // namespace

void RecoverSpool() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    if (snapshot == nullptr) return;
    const WorkingDirectories& dirs = snapshot->dirs;
    RecoverDirectory(SnapshotText(dirs.spoolIn), 0);
    RecoverDirectory(SnapshotText(dirs.spoolScan), 1);
    // After scan/, so the files released from there get "wait" too.
    RecoverDirectory(SnapshotText(dirs.spoolOut), 2);
    ConfigSnapshot::ReleaseRef(snapshot);
}
