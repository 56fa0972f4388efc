// The scanner's database reloads (service commands 131 and 136, the remote
// manager's reload commands). Scans running meanwhile finish with the
// database they started with.

#include <cstdio>
#include <cstring>

#include "scan/scanner/Scanner.h"
#include "service/alerts/CAlert.h"
#include "service/log/FZvLogD.h"
#include "streams/store/CInfoStore.h"

namespace {

void SetSystemVariable(const char* name, const char* value) {
    g_infoStore.Lock();
    g_infoStore.SystemVariables().Set(name, value, strlen(value) + 1);
    g_infoStore.Unlock();
}

} // namespace

bool Scanner::ReloadVirusDatabase(bool always) {
    // An engine that has not loaded (its database was missing) tries again
    // now rather than at its next retry.
    if (__atomic_load_n(&m_engineLoaded, __ATOMIC_ACQUIRE) == 0) {
        RetryInitialisation();
        return false;
    }
    m_engineLock.Lock();
    char old[sizeof m_versions.databaseText];
    memcpy(old, m_versions.databaseText, sizeof old);
    const i32 rc = m_engine.CheckUpdate(always ? ScanEngine::kReloadAlways : 0, &m_versions);
    ScanEngineVersions now = m_versions;
    m_engineLock.Unlock();
    if (rc != 1) return false;
    if (always && strncmp(old, now.databaseText, sizeof old) == 0) return true;
    g_infoStore.SetValueF(now.databaseText, "modules/vdb");
    g_infoStore.Save();
    g_zvlogGlobal.Print(LOGT_INFO, "new scanmoduleversion: %s, vdb_old: %s, vdb_new: %s", now.engineVersion, old,
                        now.databaseText);
    SetSystemVariable("SCANMODULE", now.engineVersion);
    SendUpdateAlert("Virusdatabase", "vdb", old, now.databaseText, nullptr);
    return true;
}

bool Scanner::ReloadAntispamDatabase() {
    m_reloadLock.Lock();
    char old[64];
    snprintf(old, sizeof old, "%s", m_antispam.GetDatabaseText());
    const bool reloaded = m_antispam.Reload() == 1;
    char text[64];
    char module[64];
    snprintf(text, sizeof text, "%s", m_antispam.GetDatabaseText());
    snprintf(module, sizeof module, "%s", m_antispam.GetModuleVersionText());
    m_reloadLock.Unlock();
    if (!reloaded) return false;
    g_infoStore.SetValueF(text, "modules/sdb");
    g_infoStore.Save();
    g_zvlogGlobal.Print(LOGT_INFO, "new asmoduleversion: %s, sdb_old: %s, sdb_new: %s", module, old, text);
    SetSystemVariable("ASMODULE", module);
    SendUpdateAlert("Antispam-Database", "sdb", old, text, nullptr);
    return true;
}
