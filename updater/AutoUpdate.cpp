/*
 * Drives one updater run from its command line. RunCommand picks the command, InitUpdater prepares
 * folders, product, settings and versions, and the run then prints versions, installs what the
 * cache already holds, or fetches the update info and installs from it. These steps share the
 * installed and offered version sets, the info tree and the binary mode, so InitUpdater has to
 * succeed before the others. Progress goes into a list of state lines that is written to disk at
 * each change, so a run that stops early still leaves its last recorded step behind.
 */
#include "updater/AutoUpdate.h"

#include <strings.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text/MailDate.h"
#include "core/winport/CmdLine.h"
#include "core/winport/ModuleLoading.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/version/ModuleVersion.h"
#include "streams/version/ModuleVersionRecord.h"
#include "unpack/update/UpdateJournal.h"
#include "updater/ServiceControl.h"
#include "updater/UpdateFiles.h"
#include "updater/UpdateFolders.h"

namespace {

// Parents stand before their children, because mkdir creates one level at a time: "update" has to
// exist before "update/cache" can be made.
const char* const kFolders[] = {
    "log", "update", "update/cache", "update/lastversion", "update/lastversion/bin",
    "update/lastversion/zorvekq7", "update/lastversion/antispam", "update/tmp",
};

} // namespace

CAutoUpdate::CAutoUpdate() : m_info(new CCfgTree()) {}

// The log is closed first, and the unpack folder is emptied before rmdir, which removes only an
// empty directory. An empty m_unpackDir means that nothing was unpacked, so nothing is deleted.
CAutoUpdate::~CAutoUpdate() {
    m_log.CloseFile();
    delete m_info;
    if (m_unpackDir.Length() != 0) {
        FString_G folder;
        folder.Format("%s/", m_unpackDir.CStr());
        DeleteFolderFiles(folder.CStr(), nullptr, true);
        rmdir(m_unpackDir.CStr());
    }
}

// Joins all state lines, one per row, and writes them as one text. A failed write is only logged:
// the list in memory stays valid and the next SetValue tries the whole file again.
void CAutoUpdate::SaveState() {
    // The launcher of the service reads this file at any time: it is
    // replaced whole, never rewritten in place.
    FString_G text;
    for (CMyStringListT::Node* n = m_state.head; n != nullptr; n = n->next) {
        text.Append(n->Text(), static_cast<u32>(strlen(n->Text())));
        text.AppendChar('\n');
    }
    if (!WriteFileDurably(kStateFilePath, text.Data(), text.Length(), 0644))
        m_log.Print(LOGT_WARN, "Cannot write '%s'", kStateFilePath);
}

// Each call rewrites the state file, so the order of calls is also the order in which a killed
// run's progress reaches the disk.
void CAutoUpdate::SetValue(const char* key, const char* value) {
    m_state.SetTreeValueF(value, "autoupdate/%s", key);
    SaveState();
}

void CAutoUpdate::SetDateValue(const char* key) {
    char date[64];
    SetValue(key, FormatRfc822Date(date, nullptr, TRUE));
}

// Walks the product table from its last entry to its first and takes the first service program
// with a readable, nonzero version; with several installed, the highest index wins. If none
// qualifies, entry 0 is used and the platform code comes from the running updater's own file, or
// is 0 when that cannot be read either.
void CAutoUpdate::SelectProduct() {
    const ProductEntry* table = GetProductTable();
    u32 code = 0;
    for (u32 i = kProductCount; i-- > 0;) {
        u32 number = 0;
        u32 kind = 0;
        char text[32];
        if (GetFileVersion(table[i].serviceProgram, &number, &kind, text) && number != 0) {
            m_product = &table[i];
            m_installed.product = number;
            code = kind;
            break;
        }
    }
    if (m_product == nullptr) {
        m_product = &table[0];
        u32 number = 0;
        char text[32];
        char self[4096];
        if (GetModuleFileNameA(nullptr, self, sizeof self) == 0 || !GetFileVersion(self, &number, &code, text))
            code = 0;
    }
    m_platform.SetCStr(PlatformName(code));
}

// The recovery works from the absolute path of the working directory, so it fails at once if that
// is unavailable. Negative results are logged as warnings, others as information, and a null log
// keeps it silent.
bool CAutoUpdate::FinishInterruptedInstall(CZvLogFile* log) {
    char root[PATH_MAX];
    if (getcwd(root, sizeof root) == nullptr) return false;
    const UpdateRecovery done = RecoverUpdateInstall(root);
    const char* text = UpdateRecoveryText(done);
    if (text != nullptr && log != nullptr) log->Print(done < 0 ? LOGT_WARN : LOGT_INFO, "%s", text);
    return done != kUpdateRecoveryFailed;
}

bool CAutoUpdate::InitUpdater(int optionCount, char** options) {
    // Results are ignored, since mkdir also fails for a folder that already exists, the normal
    // case after the first run.
    for (const char* folder : kFolders) mkdir(folder, 0755);
    SelectProduct();
    if (!LoadUpdateSettings(optionCount, options)) {
        m_log.Print(LOGT_WARN, "Error loading configuration");
        return false;
    }
    // Before any version is read from the installed files: a package that
    // a killed run left half installed is made whole, old or new.
    FinishInterruptedInstall(&m_log);
    // What a killed run left in the temporary folder (a download, a
    // database being patched, an unpack folder) is of no use: one updater
    // runs at a time.
    ClearFolder("update/tmp", nullptr);
    // The old state has to be loaded before the first SetValue: saving replaces the whole file, so
    // entries not yet in the list would be lost.
    CMyStreamHandle stream(0, 0, 0);
    if (stream.OpenSequentialRead(kStateFilePath)) {
        m_state.AddLinesFromStream(&stream);
        stream.Close();
    }
    if (m_state.count == 0) m_state.CreateTreeNodeF("autoupdate");
    SetDateValue("lasttry");
    // Recorded as "no" up front, so a run that dies on the way does not keep the "yes" or other
    // value of an earlier one.
    SetValue("successful", "no");
    if (m_mode == kModeNormal || m_mode == kModeClient) {
        // Only 0 counts as running. 253 and 254 are accepted quietly as not running; any other
        // status, including -1 for a program that could not be run, is logged and also leaves
        // m_serviceRunning false.
        const i32 status = RunServiceProgram(m_product, "-status");
        if (status == 0) {
            m_serviceRunning = true;
        } else if (status != 253 && status != 254) {
            m_log.Print(LOGT_WARN, "Failed to determine service run-status via -status");
        }
    }
    if (m_mode == kModeServer) {
        if (!ReadClientVersions()) return false;
    } else {
        ReadInstalledVersions();
    }
    if (m_mode == kModeDumpVersions) {
        DumpVersions();
        return true;
    }
    snprintf(m_request.userAgent, sizeof m_request.userAgent, "%s(0.0,0,0)", m_productId.CStr());
    return true;
}

// Takes the offered versions from the info file in the cache instead of asking the server. A
// missing file or key gives version 0, and a file without an "up" section is read from its root.
// m_offered is reset first, so only the product and engine numbers are filled in.
i32 CAutoUpdate::InstallDownloadedBinaries() {
    m_log.Print(LOGT_INFO, "Trying to install binaries.");
    FString_G path;
    path.Format("update/cache/%s", m_productId.CStr());
    delete m_info;
    m_info = new CCfgTree();
    CMyStreamHandle stream(0, 0, 0);
    if (stream.OpenSequentialRead(path.CStr())) m_info->LoadFromStream(&stream);
    CCfgTree* up = m_info->GetSubTree("up");
    if (up == nullptr) up = m_info;
    m_offered = VersionSet();
    m_offered.product = static_cast<u32>(strtoul(up->GetString(m_productId.CStr(), "0"), nullptr, 10));
    m_offered.engine = static_cast<u32>(strtoul(up->GetString("q7modul", "0"), nullptr, 10));
    m_offered.MakeTexts();
    m_installOnly = true;
    return InstallUpdates();
}

i32 CAutoUpdate::RunCommand(int argc, char** argv) {
    const char* command = argv[1];
    if (strcasecmp(command, "-version") == 0) {
        printf("ZORVEK AutoUpdate\r\nversion: %s\r\n", GetOwnVersionText());
        printf("Updates the gateway's program modules and databases.\r\n");
        return 0;
    }
    int optionCount = argc - 2;
    char** options = argv + 2;
    const bool getVersion = strcasecmp(command, "-getversion") == 0;
    const bool binary = strcasecmp(command, "-binary") == 0;
    const bool updateNow = strcasecmp(command, "-updatenow") == 0;
    // These two commands pass no options to the settings; "-modulesonly" is still found below,
    // because that search goes over argv itself.
    if (getVersion || binary) optionCount = 0;
    if (!InitUpdater(optionCount, options)) return kUpdStartFailed;
    if (m_mode == kModeDumpVersions) return 0;
    // "-binary" and "-modulesonly" among the options (also "/binary").
    int count = argc;
    const bool modulesOnly = HasCmdLineSwitch(&count, argv, "-modulesonly", 0, false);
    if (getVersion) {
        const i32 fetched = FetchUpdateInfo();
        if (fetched <= 0) return fetched;
        printf("akt proxy\t%s\r\nakt q7module\t%s\r\nakt autoupdate\t%s\r\nakt q7vdb\t%u\r\n",
               m_installed.productText, m_installed.engineText, m_installed.updaterText, m_installed.vdbBuild);
        printf("new proxy\t%s\r\nnew q7module\t%s\r\nnew autoupdate\t%s\r\nnew q7vdb\t%u\r\n",
               m_offered.productText, m_offered.engineText, m_offered.updaterText, m_offered.vdbBuild);
        return 0;
    }
    if (binary) {
        m_binaryMode = modulesOnly ? kBinaryModulesOnly : kBinaryYes;
        return InstallDownloadedBinaries();
    }
    count = argc - 1;
    if (HasCmdLineSwitch(&count, argv + 1, "-binary", 0, false))
        m_binaryMode = modulesOnly ? kBinaryModulesOnly : kBinaryYes;
    unlink("update/newupdate.exe");
    unlink("update/newupdate.bin");
    if (updateNow) m_binaryMode = kBinaryYes;
    const i32 fetched = FetchUpdateInfo();
    // Any failed fetch ends with kUpdNoInfo here, whereas -getversion returns the fetch result
    // itself.
    if (fetched < 0) return kUpdNoInfo;
    SetDateValue("lastupdate");
    i32 result = 0;
    if (fetched == 1) {
        result = InstallUpdates();
        if (result < 0) return result;
    }
    // Also reached when the fetch returns 0 and nothing is installed. A failed install returns
    // earlier, so "lastupdate" is then newer than "lastsuccesstry".
    SetDateValue("lastsuccesstry");
    return result;
}
