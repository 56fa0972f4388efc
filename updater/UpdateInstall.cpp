// Installation: the fixed order of the steps (the updater itself, the
// service program, the engine and antispam modules, the three databases),
// the binary update modes, database patching with the fall-back to the full
// database, and the records of what was done.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/winport/ThreadClock.h"
#include "streams/stream/CMyStreamHandle.h"
#include "unpack/vdb/VdbFiles.h"
#include "unpack/vdb/VdbFormat.h"
#include "unpack/vdb/VdbIncrementalFiles.h"
#include "updater/AutoUpdate.h"
#include "updater/ServiceControl.h"
#include "updater/UpdateDatabases.h"
#include "updater/UpdateFiles.h"
#include "updater/UpdateFolders.h"
#include "updater/UpdatePackageHeader.h"

namespace {

// Working copy of the installed database for patching. Both scratch paths are relative to the
// working directory and lie in update/tmp/, which InstallUpdates empties when it reaches its end.
constexpr const char* kOrgDb = "update/tmp/orgdb";
constexpr const char* kPatchedDb = "update/tmp/patcheddb";

// Sets the magic pair of a database kind for the container readers and
// restores the default when it goes out of scope.
class MagicScope {
public:
    // Each magic is at most 8 bytes and padded with zeros: a text of 3 characters fills bytes 0 to
    // 2 and leaves 5 zeros. strnlen keeps memcpy from reading past the end of a shorter text.
    MagicScope(const char* magic, const char* incMagic) {
        u8 full[8] = {};
        u8 inc[8] = {};
        memcpy(full, magic, strnlen(magic, 8));
        memcpy(inc, incMagic, strnlen(incMagic, 8));
        SetVdbMagic(full, inc);
    }
    // Puts back the default and not the pair that was set before, so scopes of this class must not
    // be nested.
    ~MagicScope() { SetVdbMagic(nullptr, nullptr); }
    // A copy would reset the magic when it dies, while the first object is still in use.
    MagicScope(const MagicScope&) = delete;
    MagicScope& operator=(const MagicScope&) = delete;
};

} // namespace

// Common end of each successful step: stores date, text and success for the status values and logs
// the text. The remote manager is told only when noNotice is false and kind and both version texts
// are given; the two texts serve here only as that condition. Binary steps pass null and true,
// database steps pass their kind.
void CAutoUpdate::RecordUpdateDone(const char* text, const char* kind, const char* installedText,
                                   const char* newText, bool noNotice) {
    SetDateValue("lastupdate");
    SetValue("done", text);
    SetValue("successful", "yes");
    m_log.Print(LOGT_INFO, "%s", text);
    if (!noNotice && kind != nullptr && installedText != nullptr && newText != nullptr) NotifyRemoteManager(kind);
}

// A kind other than "VDB" and "SDB" falls through to "-reloadudb", so a new kind needs its own
// case here.
bool CAutoUpdate::ReloadThroughProgram(const char* kind) {
    const char* option = strcmp(kind, "VDB") == 0 ? "-reloadvdb" : strcmp(kind, "SDB") == 0 ? "-reloadsdb" : "-reloadudb";
    return RunServiceProgram(m_product, option) == 0;
}

// Tries the remote manager first and falls back to the service program when that fails. Nothing is
// returned: the new database is already in place, so a failed notice leaves the update recorded as
// done.
void CAutoUpdate::NotifyRemoteManager(const char* kind) {
    char line[8192];
    const i32 rc = SendReloadNotice(m_remotePort, kind, m_serviceRunning ? 11 : 1, line);
    if (rc == 0) return;
    if (rc == -1) {
        m_log.Print(LOGT_WARN, "Error while connecting Remote-Manager on local port %d.", m_remotePort);
    } else {
        // The text in line is printed only for codes other than 0 and -1; after a failed
        // connection there is no answer to show.
        m_log.Print(LOGT_WARN, "Error while notifying Remote-Manager on local port %d; Line: '%s'.", m_remotePort,
                    line);
    }
    // Without a remote manager to talk to, the running service gets the
    // reload through its own control command.
    if (FindServiceProcessId(m_product, "serv") != 0) {
        if (ReloadThroughProgram(kind)) {
            m_log.Print(LOGT_INFO, "Reload of %s sent through '%s'", kind, m_product->serviceProgram);
        } else {
            m_log.Print(LOGT_WARN, "Reload of %s through '%s' failed", kind, m_product->serviceProgram);
        }
    }
}

// Asks the service to stop and waits for it for about five seconds. Failures are only logged and
// the caller goes on to write the files in any case.
void CAutoUpdate::StopService() {
    // The process id is taken before the stop request, because the wait loop below compares
    // against it.
    const u32 pid = FindServiceProcessId(m_product, "serv");
    if (pid == 0) m_log.Print(LOGT_WARN, "Cannot get service-pid, update might fail");
    i32 rc;
    if (m_product->hasWatchdog) {
        const u32 watchdog = FindServiceProcessId(m_product, "watch");
        if (watchdog != 0) {
            // The watchdog is signalled before the service is told to stop. In the other order it
            // would still be running while its service disappears.
            kill(static_cast<pid_t>(watchdog), SIGTERM);
        } else {
            m_log.Print(LOGT_WARN, "Cannot get watchdog-pid, update might fail");
        }
        rc = RunServiceProgram(m_product, "-control 135");
    } else {
        rc = RunServiceProgram(m_product, "-stop");
    }
    if (rc != 0) m_log.Print(LOGT_WARN, "Failed to stop service");
    // Ten rounds with 500 ms between them; the loop ends early as soon as the old process is gone.
    for (int i = 9; i >= 0; i--) {
        m_log.Print(LOGT_INFO, "Wait for service to die (%d)", i);
        const u32 now = FindServiceProcessId(m_product, "serv");
        // An id of 0 means that no service process is left, and a different id means that the old
        // process ended and another one runs. If no id was found at the start, this holds in the
        // first round and nothing is waited for.
        if (now == 0 || now != pid) break;
        Sleep(500);
    }
}

// A failed start is only logged; InstallPackage still returns the result of writing the files.
void CAutoUpdate::StartService() {
    if (RunServiceProgram(m_product, "-start") != 0) m_log.Print(LOGT_WARN, "Failed to start service");
}

// Brings one database from build installed to build offered: first by a diff, then by the full
// file if there is no usable diff. Returns 0 when there is nothing to do. The magic pair of the
// database kind must be set during the call, since the patch and check functions take no magic
// themselves. texts[0] is the format for a patched database (two unsigned numbers), texts[1] the
// one for a replaced database (one number).
i32 CAutoUpdate::UpdateDatabase(const char* name, u32 installed, u32 offered, const char* const texts[2],
                                const char* reloadKind, const char* target, const char* suffix) {
    // Build 0 means that nothing is offered. An equal or older build is skipped too, so a database
    // is never taken back to a lower build.
    if (offered == 0 || installed >= offered) return 0;
    char installedText[16];
    char newText[16];
    snprintf(installedText, sizeof installedText, "%u", installed);
    snprintf(newText, sizeof newText, "%u", offered);
    FString_G path;
    char text[256];
    // Builds 0 and 1 are not used as a base for a diff and go straight to the full database.
    if (installed >= 2) {
        char fileName[128];
        // The new build comes first: from 41 to 42 the name ends in "000000042-000000041.diff".
        snprintf(fileName, sizeof fileName, "%s%09u-%09u.diff", name, offered, installed);
        // A diff that cannot be fetched is no error; control goes on to the full database below.
        if (FetchFile(kFetchDbDiff, installed, offered, &path, fileName) >= 0) {
            if (m_mode == kModeServer) {
                StoreForClient(path.CStr(), fileName);
                return kUpdBinaryDone;
            }
            // Patching works on a copy, so the installed file stays as it is until the result has
            // passed its check. A failed copy ends the step; only a failed patch or check leads to
            // the full database.
            if (!ReplaceFileDurably(target, kOrgDb, 0644)) {
                m_log.Print(LOGT_INFO, "Failed to copy '%s' to temp-directory", target);
                return kUpdDatabaseFailed;
            }
            m_log.Print(LOGT_INFO, "Try to patch DB.");
            // Holds the name of the call that set rc, for the warning below.
            const char* step = "Q7PatchVdb";
            i32 rc = Q7PatchVdb(kOrgDb, kPatchedDb, path.CStr());
            if (rc == 0) {
                step = "Q7CheckVdb";
                rc = Q7CheckVdb(kPatchedDb);
            }
            // Both scratch files are removed, and control then leaves the diff branch and reaches
            // the full download.
            if (rc != 0) {
                unlink(kOrgDb);
                unlink(kPatchedDb);
                m_log.Print(LOGT_WARN, "Failed to patch DB, downloading full DB. (%s = %d)", step, rc);
            } else {
                // The installed database is replaced only here, after Q7CheckVdb accepted the
                // patched file.
                if (!ReplaceFileDurably(kPatchedDb, target, 0644)) {
                    m_log.Print(LOGT_WARN, "Failed to copy '%s' to '%s'", kPatchedDb, target);
                    return kUpdDatabaseFailed;
                }
                unlink(kOrgDb);
                unlink(kPatchedDb);
                snprintf(text, sizeof text, texts[0], installed, offered);
                RecordUpdateDone(text, reloadKind, installedText, newText, false);
                return kUpdDatabaseDone;
            }
        }
    }
    char fileName[128];
    snprintf(fileName, sizeof fileName, "%s%09u.%s", name, offered, suffix);
    // Only the name of the full file is put in lower case; the diff name keeps the case of name.
    // With the name "Base", build 42 and suffix "vdb" the result is "base000000042.vdb". The cast
    // to unsigned char is needed because tolower is undefined for negative values.
    for (char* p = fileName; *p != 0; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    if (FetchFile(kFetchFullDb, 0, offered, &path, fileName) < 0) {
        m_log.Print(LOGT_WARN, "Failed to download full DB.");
        return kUpdDatabaseFailed;
    }
    if (m_mode == kModeServer) {
        StoreForClient(path.CStr(), fileName);
        return kUpdBinaryDone;
    }
    // The full file is checked before it may replace the installed one. There is no further
    // fall-back, so a bad file is deleted and the step fails.
    if (Q7CheckVdb(path.CStr()) != 0) {
        m_log.Print(LOGT_WARN, "Full DB failed Q7CheckVdb");
        unlink(path.CStr());
        return kUpdDatabaseFailed;
    }
    if (!ReplaceFileDurably(path.CStr(), target, 0644)) {
        m_log.Print(LOGT_WARN, "Failed to copy file '%s' to '%s'.", path.CStr(), target);
        return kUpdDatabaseFailed;
    }
    snprintf(text, sizeof text, texts[1], offered);
    RecordUpdateDone(text, reloadKind, installedText, newText, false);
    return kUpdDatabaseDone;
}

// With kBinaryModulesOnly the engine and antispam modules pass and the product itself does not;
// with "no" nothing passes.
bool CAutoUpdate::BinaryStepAllowed(bool isModule) const {
    return m_binaryMode == kBinaryYes || (m_binaryMode == kBinaryModulesOnly && isModule);
}

// Same scheme as UpdateDatabase, for a program package: diff first, full package second. Exactly
// one of doneText and notInstalled is set when control reaches the end, and it decides whether an
// installation or only a download is recorded.
i32 CAutoUpdate::UpdateBinaryModule(const char* moduleName, bool isModule, u32 installed, u32 offered,
                                    const char* installedText, const char* newText, const char* const texts[2]) {
    if (offered == 0 || installed >= offered) return 0;
    const bool allowed = BinaryStepAllowed(isModule);
    FString_G path;
    char fullName[128];
    // Versions are single numbers padded to nine digits: 5.1.2 is 5001002 and gives
    // "005001002.full".
    snprintf(fullName, sizeof fullName, "%s%.9u.full", moduleName, offered);
    FString_G fullPath;
    fullPath.Format("update/cache/%s", fullName);
    const char* doneText = nullptr;
    bool notInstalled = false;
    // A diff is pointless when the full package already lies in the cache, and impossible when no
    // installed version is known.
    if (access(fullPath.CStr(), F_OK) != 0 && installed != 0) {
        char diffName[128];
        snprintf(diffName, sizeof diffName, "%s%.9u-%.9u.diff", moduleName, offered, installed);
        const i32 got = FetchFile(kFetchPackage, installed, offered, &path, diffName);
        if (got >= 0) {
            if (m_mode == kModeServer) {
                StoreForClient(path.CStr(), diffName);
                return kUpdBinaryDone;
            }
            // A result of 1 with installation forbidden skips InstallPackage. Any other successful
            // fetch goes through it even then, because it loads and patches the package as a test
            // and returns before it touches the installation.
            if (got == 1 && !allowed) {
                notInstalled = true;
            } else if (InstallPackage(path.CStr(), false, isModule, installedText, newText)) {
                if (allowed) doneText = texts[0];
                else notInstalled = true;
            }
        }
    }
    // Also reached after a diff that InstallPackage refused: both variables are then still unset
    // and the full package gets its turn.
    if (doneText == nullptr && !notInstalled) {
        const i32 got = FetchFile(kFetchPackage, 0, offered, &path, fullName);
        if (got < 0) {
            m_log.Print(LOGT_WARN, "Failed to download %s.", fullName);
            return kUpdDownloadFailed;
        }
        if (m_mode == kModeServer) {
            StoreForClient(path.CStr(), fullName);
            return kUpdBinaryDone;
        }
        if (got == 1 && !allowed) {
            notInstalled = true;
        } else if (!InstallPackage(path.CStr(), true, isModule, installedText, newText)) {
            return kUpdInstallFailed;
        } else if (allowed) {
            doneText = texts[1];
        } else {
            notInstalled = true;
        }
    }
    if (doneText != nullptr) {
        char text[256];
        snprintf(text, sizeof text, doneText, installedText, newText);
        // No reload notice is sent for binaries; InstallPackage has itself stopped and started a
        // running service.
        RecordUpdateDone(text, nullptr, nullptr, nullptr, true);
        return kUpdBinaryDone;
    }
    // Only a package that was fetched but may not be installed gets here. The 0 lets
    // InstallUpdates go on with the next component.
    SetValue("binaryavailable", "yes");
    RecordUpdateDone("Product-binaries were downloaded but not installed.", nullptr, nullptr, nullptr, true);
    return 0;
}

// Runs the steps in their fixed order. Except in server mode, the first step with a result other
// than 0 ends the call, and the later components are left for another run.
i32 CAutoUpdate::InstallUpdates() {
    // In normal mode a newer updater is handled alone and its result returned, whatever it is. The
    // other modes go on with the remaining steps.
    if (m_offered.updater != 0 && m_offered.updater > m_installed.updater) {
        const i32 rc = SelfUpdate();
        if (m_mode == kModeNormal) return rc;
    }
    // Cleared before the binary steps, because UpdateBinaryModule sets it to "yes" again when a
    // package stays uninstalled.
    SetValue("binaryavailable", "no");
    // Server mode collects the files of all components, so a step's result does not end the run
    // there.
    const bool storing = m_mode == kModeServer;
    static const char* const kProductTexts[2] = {"Product-binaries were successfully patched. VNr: %s -> %s",
                                                 "Product-binaries were downloaded and updated - VNr: %s -> %s"};
    static const char* const kEngineTexts[2] = {"Q7-Module was successfully patched. VNr: %s -> %s",
                                                "Q7-Module was successfully replaced. VNr: %s -> %s"};
    static const char* const kAntispamTexts[2] = {"Antispam-Module was successfully patched. VNr: %s -> %s",
                                                  "Antispam-Module was downloaded and updated - VNr: %s -> %s"};
    i32 rc = UpdateBinaryModule(m_productId.CStr(), false, m_installed.product, m_offered.product,
                                m_installed.productText, m_offered.productText, kProductTexts);
    if (rc != 0 && !storing) return rc;
    rc = UpdateBinaryModule(m_engineModule.CStr(), true, m_installed.engine, m_offered.engine, m_installed.engineText,
                            m_offered.engineText, kEngineTexts);
    if (rc != 0 && !storing) return rc;
    if (m_product->hasAntispam) {
        rc = UpdateBinaryModule(m_antispamModule.CStr(), true, m_installed.antispam, m_offered.antispam,
                                m_installed.antispamText, m_offered.antispamText, kAntispamTexts);
        if (rc != 0 && !storing) return rc;
    }
    for (const DatabaseEntry& db : DatabaseTable()) {
        if (db.antispamOnly && !m_product->hasAntispam) continue;
        // The first letter of the kind selects the pair of builds, and the same letter makes the
        // suffix: 'V' gives "vdb". Any letter other than 'V' and 'S' takes the udb builds.
        const u32 installed = db.kind[0] == 'V' ? m_installed.vdbBuild
                              : db.kind[0] == 'S' ? m_installed.sdbBuild
                                                  : m_installed.udbBuild;
        const u32 offered = db.kind[0] == 'V' ? m_offered.vdbBuild
                            : db.kind[0] == 'S' ? m_offered.sdbBuild
                                                : m_offered.udbBuild;
        const char* const texts[2] = {db.patchedText, db.replacedText};
        char suffix[4] = {static_cast<char>(tolower(db.kind[0])), 'd', 'b', 0};
        // Lives until the end of this round, so it covers the patching and checking in
        // UpdateDatabase and is undone before the next database.
        MagicScope magic(db.magic, db.incMagic);
        rc = UpdateDatabase(db.name, installed, offered, texts, db.kind, db.target, suffix);
        if (rc != 0 && !storing) return rc;
    }
    SetValue("successful", "yes");
    // The cache and the scratch folder are emptied only at the end of a full pass; a run that
    // returned earlier keeps its downloads.
    CleanUpdateCache();
    DeleteFolderFiles("update/tmp/", nullptr, false);
    return 0;
}
