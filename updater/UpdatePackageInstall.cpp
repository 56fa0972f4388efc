// Installing a binary package: load it (its signature checked again, its
// names and checksums checked by the reader), build its patched files, back
// up the program folders, stop the service, write the files into the
// installation and start the service again.

#include <limits.h>
#include <unistd.h>

#include "unpack/update/UpdatePackage.h"
#include "unpack/update/UpdateSignature.h"
#include "updater/AutoUpdate.h"

bool CAutoUpdate::InstallPackage(const char* path, bool full, bool isModule, const char* installedText,
                                 const char* newText) {
    char root[PATH_MAX];
    if (getcwd(root, sizeof root) == nullptr) return false;
    UpdatePackage package;
    i32 rc = package.LoadSigned(path, kUpdatePublicKeyFile);
    if (rc < 0) {
        m_log.Print(LOGT_WARN, "Invalid downloaded file '%s' (load error:%d)", path, rc);
        return false;
    }
    rc = package.ApplyPatches(root);
    if (rc < 0) {
        m_log.Print(LOGT_WARN, "Error patching binary '%s' (patch error:%d)", path, rc);
        return false;
    }
    if (!BinaryStepAllowed(isModule)) return true;
    m_log.Print(LOGT_INFO, "%s VNr.: %s -> %s", full ? "Trying to replace " : "Trying to patch ", installedText,
                newText);
    if (!BackupCurrentVersion()) {
        m_log.Print(LOGT_WARN, "Backup of the installed version failed, nothing replaced.");
        return false;
    }
    if (m_serviceRunning) StopService();
    m_log.Print(LOGT_INFO, "Files were backed up and the service stopped.");
    rc = package.WriteFiles(root);
    if (rc != kZvupOk) {
        m_log.Print(LOGT_WARN, "Error replacing binaries (expand error:%d)", rc);
        // The writer reports a failed rename after earlier ones with the same
        // code as a failure before any: the backup of this run is put back
        // in both cases.
        if (RestoreLastVersion(&m_log)) {
            m_log.Print(LOGT_INFO, "Backup installed again.");
        } else {
            m_log.Print(LOGT_WARN, "Couldn't install backup.");
        }
    }
    if (m_serviceRunning) StartService();
    return rc == kZvupOk;
}
