// The scanner's database reloads (service commands 131 and 136, the remote
// manager's reload commands). Scans running meanwhile finish with the
// database they started with.

#include <cstdio>
#include <cstring>

#include "scan/scanner/Scanner.h"
#include "core/winport/ThreadClock.h"
#include "service/alerts/CAlert.h"
#include "service/log/FZvLogD.h"
#include "streams/store/CInfoStore.h"

namespace {

// The length handed over includes the terminating zero byte.
void SetSystemVariable(const char* name, const char* value) {
    g_infoStore.Lock();
    g_infoStore.SystemVariables().Set(name, value, strlen(value) + 1);
    g_infoStore.Unlock();
}

} // namespace

// Serialises the commands and logs their outcome. Each path of the locked part fills text, which
// the log lines below and the caller rely on. Logging waits until the lock is released.
Scanner::VdbReload Scanner::ReloadVirusDatabase(bool always, u32 waitMs, FString* text) {
    // One command at a time: the wait for an engine attempt below has one
    // waiter only.
    m_commandLock.Lock();
    const VdbReload outcome = ReloadVirusDatabaseLocked(always, waitMs, text);
    m_commandLock.Unlock();
    if (outcome == VdbReload::kFailed) g_zvlogGlobal.Print(LOGT_ALERT, "Scanner: virus database not reloaded: %s", text->CStr());
    else g_zvlogGlobal.Print(LOGT_INFO, "Scanner: %s", text->CStr());
    return outcome;
}

// Starts a load attempt and waits until the engine is loaded, an attempt has ended or waitMs has
// passed. Running out of time does not cancel the attempt; it only ends the wait.
Scanner::VdbReload Scanner::LoadEngineNow(u32 waitMs, FString* text) {
    m_engineLock.Lock();
    // Read before the retry is started. Read afterwards, the count could already include a quick
    // attempt, and the loop would wait for its end until the deadline.
    const u32 before = m_attemptsEnded;
    m_engineLock.Unlock();
    RetryInitialisation();
    const u64 deadline = GetTickCount64() + waitMs;
    for (;;) {
        // The counter, failure text and versions are copied under the engine lock, so the messages
        // below are formatted without holding it.
        m_engineLock.Lock();
        const bool ended = m_attemptsEnded != before;
        FString_G failure;
        failure.AssignFString(m_loadFailure);
        const ScanEngineVersions now = m_versions;
        m_engineLock.Unlock();
        // Tested before the end of the attempt and the deadline, so a loaded engine counts as
        // success even when time has just run out.
        if (__atomic_load_n(&m_engineLoaded, __ATOMIC_ACQUIRE) != 0) {
            text->Format("virus engine loaded - database in use: %s", now.databaseText);
            return VdbReload::kLoaded;
        }
        const u64 tick = GetTickCount64();
        if (ended || tick >= deadline) {
            if (!ended) text->Format("the virus engine did not load within %u s (its load goes on)", waitMs / 1000);
            else if (failure.Length() != 0) text->Format("the virus engine did not load: %s", failure.CStr());
            else text->SetCStr("the virus engine did not load");
            return VdbReload::kFailed;
        }
        // A wake-up decides nothing by itself; the loop reads the state again. The tick is below
        // the deadline here, so the difference cannot wrap: 15000 ms into a 60000 ms wait, 45000
        // remain.
        m_attemptEnded.Wait(static_cast<u32>(deadline - tick));
    }
}

// The caller holds m_commandLock. CheckUpdate's result selects the outcome: 0 is an unchanged
// database, 1 a reloaded one, and anything else a failure that leaves the present database in use.
Scanner::VdbReload Scanner::ReloadVirusDatabaseLocked(bool always, u32 waitMs, FString* text) {
    // An engine that has not loaded (its database was missing) tries again
    // now rather than at its next retry.
    if (__atomic_load_n(&m_engineLoaded, __ATOMIC_ACQUIRE) == 0) {
        // With a wait time the answer tells how the attempt ended. With 0 the load is merely
        // started and the command reports failure at once.
        if (waitMs != 0) return LoadEngineNow(waitMs, text);
        RetryInitialisation();
        text->SetCStr("the virus engine has not loaded yet - its load was started again");
        return VdbReload::kFailed;
    }
    m_engineLock.Lock();
    // Copied first because CheckUpdate is given m_versions to fill, and the old text is still
    // needed for the comparison, the log and the alert.
    char old[sizeof m_versions.databaseText];
    memcpy(old, m_versions.databaseText, sizeof old);
    const i32 rc = m_engine.CheckUpdate(always ? ScanEngine::kReloadAlways : 0, &m_versions);
    ScanEngineVersions now = m_versions;
    FString_G failure;
    failure.SetCStr(m_engine.GetLoadFailure());
    m_engineLock.Unlock();
    if (rc == 0) {
        text->Format("virus database unchanged - the database on disk is the one in use: %s", old);
        return VdbReload::kUnchanged;
    }
    if (rc != 1) {
        text->Format("%s - the database in use stays: %s",
                     failure.Length() != 0 ? failure.CStr() : "the virus engine is not loaded", old);
        return VdbReload::kFailed;
    }
    text->Format("virus database reloaded - database in use: %s", now.databaseText);
    // A forced reload may bring back the same version. It counts as loaded, but the store, system
    // variable and update alert are left alone because nothing new was installed.
    if (always && strncmp(old, now.databaseText, sizeof old) == 0) return VdbReload::kLoaded;
    g_infoStore.SetValueF(now.databaseText, "modules/vdb");
    g_infoStore.Save();
    g_zvlogGlobal.Print(LOGT_INFO, "new scanmoduleversion: %s, vdb_old: %s, vdb_new: %s", now.engineVersion, old,
                        now.databaseText);
    SetSystemVariable("SCANMODULE", now.engineVersion);
    SendUpdateAlert("Virusdatabase", "vdb", old, now.databaseText, nullptr);
    return VdbReload::kLoaded;
}

// The old text is copied before Reload and the new ones after it, all under m_reloadLock, so the
// log and the alert describe the same change. The local buffers let the slower reporting run
// without the lock.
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
    // Only a Reload result of 1 gets past this point; otherwise the stored version and the system
    // variable keep their values.
    if (!reloaded) return false;
    g_infoStore.SetValueF(text, "modules/sdb");
    g_infoStore.Save();
    g_zvlogGlobal.Print(LOGT_INFO, "new asmoduleversion: %s, sdb_old: %s, sdb_new: %s", module, old, text);
    SetSystemVariable("ASMODULE", module);
    SendUpdateAlert("Antispam-Database", "sdb", old, text, nullptr);
    return true;
}
