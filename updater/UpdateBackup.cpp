// The backup of the program folders before the first binary replacement of
// a run, the roll-back to it, and the replacement of the updater itself.

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/containers/CMyStringListT.h"
#include "core/winport/RunCommand.h"
#include "core/winport/ThreadClock.h"
#include "streams/version/ModuleVersion.h"
#include "unpack/update/UpdateTransaction.h"
#include "updater/AutoUpdate.h"
#include "updater/UpdateFiles.h"
#include "updater/UpdateFolders.h"
#include "updater/UpdatePackageHeader.h"

namespace {

struct BackupFolder {
    const char* folder;
    const char* spared[3];
    // What the backup folder keeps when it is emptied: the updater's own
    // backup, made by the self-update and restored by it alone.
    const char* kept;
};

// The databases and the running updater stay out of the backup: the
// databases have their own update path, the updater its own backup.
const BackupFolder kBackupFolders[] = {
    {"bin", {"vxupdate_l64", nullptr, nullptr}, "vxupdate_l64"},
    {"antispam", {"antispam.sdb", "urlfilter.udb", nullptr}, nullptr},
    {"zorvekq7", {"q7sigs.vdb", nullptr, nullptr}, nullptr},
};

constexpr const char* kUpdaterPath = "bin/vxupdate_l64";
constexpr const char* kStagedBody = "update/newupdate.bin";
constexpr const char* kStagedProgram = "update/newupdate_l64";
// New program files: never writable by group or others.
constexpr u32 kProgramMode = 0755;

// Copies a backed-up file into its temporary file in the installation,
// keeping its mode without write access for group and others.
bool CopyBackupContent(void* context, u64 index, const char*, int fd) {
    const char* source = static_cast<const char**>(context)[index];
    struct stat info;
    return stat(source, &info) == 0 && CopyFileInto(source, fd, info.st_mode & 0755);
}

} // namespace

bool CAutoUpdate::BackupCurrentVersion() {
    if (m_backupDone) return true;
    // The backup holds this version only: files of an earlier run left in
    // it would be put back by a roll-back.
    for (const BackupFolder& entry : kBackupFolders) {
        FString_G target;
        target.Format("update/lastversion/%s", entry.folder);
        if (!ClearFolder(target.CStr(), entry.kept)) {
            m_log.Print(LOGT_WARN, "Failed to empty folder %s", target.CStr());
            return false;
        }
    }
    for (const BackupFolder& entry : kBackupFolders) {
        FString_G target;
        target.Format("update/lastversion/%s", entry.folder);
        if (!CopyFolderFiles(entry.folder, target.CStr(), entry.spared)) {
            m_log.Print(LOGT_WARN, "Failed to copy folder %s -> %s", entry.folder, target.CStr());
            return false;
        }
    }
    m_backupDone = true;
    return true;
}

bool CAutoUpdate::RestoreLastVersion(CZvLogFile* log) {
    // Every backed-up file, named as in the installation, and its backup.
    CMyStringListT names, sources;
    for (const BackupFolder& entry : kBackupFolders) {
        FString_G source;
        source.Format("update/lastversion/%s", entry.folder);
        CMyStringListT files;
        if (!ListFolderFiles(source.CStr(), entry.spared, &files)) {
            if (log != nullptr) log->Print(LOGT_WARN, "Failed to copy folder %s -> %s", source.CStr(), entry.folder);
            return false;
        }
        for (const CMyStringListT::Node* n = files.head; n != nullptr; n = n->next) {
            FString_G name;
            name.Format("%s/%s", entry.folder, n->Text());
            names.AddTail(name.CStr());
            name.Format("%s/%s", source.CStr(), n->Text());
            sources.AddTail(name.CStr());
        }
    }
    // The backup goes back as one transaction, as a package is installed: a
    // kill leaves the installation all new or, after the next run, all old.
    const u64 count = names.count;
    const char** nameList = new const char*[count == 0 ? 1 : count];
    const char** sourceList = new const char*[count == 0 ? 1 : count];
    u64 i = 0;
    for (const CMyStringListT::Node *n = names.head, *m = sources.head; n != nullptr; n = n->next, m = m->next, i++) {
        nameList[i] = n->Text();
        sourceList[i] = m->Text();
    }
    char root[PATH_MAX];
    const bool ok = getcwd(root, sizeof root) != nullptr &&
                    InstallFilesAsOne(root, nameList, count, CopyBackupContent, sourceList);
    // Nothing of the set was put back (or, a rename failing, not all of it).
    for (const BackupFolder& entry : kBackupFolders)
        if (!ok && log != nullptr)
            log->Print(LOGT_WARN, "Failed to copy folder update/lastversion/%s -> %s", entry.folder, entry.folder);
    delete[] sourceList;
    delete[] nameList;
    return ok;
}

i32 CAutoUpdate::SelfUpdate() {
    char name[128];
    snprintf(name, sizeof name, "%s%.9u.full", m_updaterModule.CStr(), m_offered.updater);
    FString_G path;
    if (FetchFile(kFetchPackage, 0, m_offered.updater, &path, name) < 0) return kUpdSelfFailed;
    if (m_mode == kModeServer) {
        StoreForClient(path.CStr(), name);
        return kUpdBinaryDone;
    }
    if (!ExtractPackageBodyToFile(path.CStr(), kStagedBody, kProgramMode)) {
        unlink(kStagedBody);
        m_log.Print(LOGT_WARN, "Failed to decompress '%s'", kStagedBody);
        return kUpdSelfFailed;
    }
    if (ReplaceFileDurably(kUpdaterPath, "update/lastversion/bin/vxupdate_l64", kProgramMode)) {
        m_log.Print(LOGT_INFO, "Backed up previous version.");
    } else {
        m_log.Print(LOGT_WARN, "'vxupdate_l64' - could not backup file (%d)", errno);
    }
    m_log.Print(LOGT_INFO, "Autoupdate successfully download, trying to replace 'vxupdate_l64'.");
    mkdir("bin", 0755);
    // The running program keeps its open file: the new one is renamed over
    // its name, which never leaves the folder without an updater.
    if (ReplaceFileDurably(kStagedBody, kUpdaterPath, kProgramMode)) {
        char text[256];
        snprintf(text, sizeof text, "Autoupdate has been successfully replaced: %s -> %s", m_installed.updaterText,
                 m_offered.updaterText);
        RecordUpdateDone(text, nullptr, nullptr, nullptr, true);
        return kUpdSelfReplaced;
    }
    if (!ReplaceFileDurably(kStagedBody, kStagedProgram, kProgramMode)) {
        m_log.Print(LOGT_WARN, "Failed to copy '%s' to '%s'. Error %u", kStagedBody, kStagedProgram,
                    static_cast<u32>(errno));
        return kUpdSelfFailed;
    }
    char text[256];
    snprintf(text, sizeof text, "Downloaded Autoupdate. VNr %s", m_offered.updaterText);
    RecordUpdateDone(text, nullptr, nullptr, nullptr, true);
    RunCommandLine(0, 0, "%s -newautoupdate", kStagedProgram);
    return kUpdSelfStaged;
}

i32 CAutoUpdate::ReplaceUpdater() {
    u32 number = 0;
    u32 kind = 0;
    char text[32];
    if (!GetFileVersion(kUpdaterPath, &number, &kind, text)) return kUpdSelfFailed;
    for (u32 waited = 0; waited < 120000; waited += 500) {
        unlink(kStagedBody);
        if (ReplaceFileDurably(kStagedProgram, kUpdaterPath, kProgramMode))
            return GetFileVersion(kUpdaterPath, &number, &kind, text) ? kUpdSelfReplaced : kUpdSelfFailed;
        Sleep(500);
    }
    return kUpdSelfFailed;
}
