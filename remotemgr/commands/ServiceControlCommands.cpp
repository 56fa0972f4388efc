// SERVICE RELOAD CFG|SDB|UDB|VDB, SERVICE RESTART and SERVICE MANUALUPDATE,
// and the registration of the service commands. The reloads run on the
// session's thread; a reload that fails is answered 530, so that the
// updater (which expects 230) falls back on the program's own reload.

#include "remotemgr/commands/ServiceCommands.h"

#include "access/urlfilter/CURLfilter.h"
#include "access/urlfilter/UrlFilterSwitch.h"
#include "config/ConfigSnapshot.h"
#include "remotemgr/RemoteManagerServer.h"
#include "remotemgr/commands/CommandHelpers.h"
#include "scan/scanner/Scanner.h"
#include "service/log/FZvLogD.h"
#include "service/main/Main.h"
#include "streams/config/CCfgTree.h"

namespace RemoteManagerCommands {

namespace {

// "230 <kind> Reload initiated", or "530 <kind> Reload failed" (logged).
bool AnswerReload(RemoteManager& s, tResponse& response, const char* kind, bool reloaded) {
    response.AddWord(kind);
    if (reloaded) {
        response.Set(230, "Reload initiated");
    } else {
        s.Log(LOGT_WARN, "%s-reload failed", kind);
        response.Set(530, "Reload failed");
    }
    return true;
}

bool AutoUpdateEnabled() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    CCfgTree* section = snapshot != nullptr ? snapshot->GetSubTree("autoupdate") : nullptr;
    const bool enabled = section == nullptr || section->GetBool("enableautoupdate", true);
    ConfigSnapshot::ReleaseRef(snapshot);
    return enabled;
}

}  // namespace

bool cmd_SERVICE_RELOAD_CFG(RemoteManager& s, tRequest&, tResponse& response) {
    FString_G error;
    if (g_main.ReloadConfiguration(&error, nullptr) != 0) {
        s.Log(LOGT_ALERT, "ISA-UpdateConfig: loading new configuration failed - check if this installation is up to date.");
        response.Set(530, "Configuration not applied");
        return true;
    }
    ReportConfigurationState(response);
    s.Log(LOGT_INFO, "ISA-UpdateConfig: updated config from %s", s.GetClientAddress());
    return true;
}

bool cmd_SERVICE_RELOAD_SDB(RemoteManager& s, tRequest&, tResponse& response) {
    Scanner* scanner = GetServiceScanner();
    return AnswerReload(s, response, "SDB", scanner != nullptr && scanner->ReloadAntispamDatabase());
}

bool cmd_SERVICE_RELOAD_VDB(RemoteManager& s, tRequest&, tResponse& response) {
    // The database on disk is loaded even when it is not newer: the answer
    // then says whether it is usable.
    Scanner* scanner = GetServiceScanner();
    return AnswerReload(s, response, "VDB", scanner != nullptr && scanner->ReloadVirusDatabase(true));
}

bool cmd_SERVICE_RELOAD_UDB(RemoteManager& s, tRequest&, tResponse& response) {
    const bool reloaded = ReloadUrlDatabase(GetCurrentUrlFilter());
    if (reloaded && s.GetPrivileges() == RemoteManager::kPrivTmg) {
        s.Log(LOGT_INFO, "ISA-UpdateConfig: UDB-reload initiated from %s", s.GetClientAddress());
        response.Set(233, "UDB-Reload initiated");
        return true;
    }
    return AnswerReload(s, response, "UDB", reloaded);
}

bool cmd_SERVICE_RESTART(RemoteManager& s, tRequest&, tResponse& response) {
    s.Log(LOGT_INFO, "restarts the server.");
    response.Set(230, "Service-restart initiated");
    RemoteManager::Server::Get().StopListening();
    char line[RemoteManagerBase::kLineBufferSize];
    response.Send(&s.GetConnection(), line);
    s.GetConnection().EndSsl();
    s.GetConnection().Close();
    g_main.RequestRestart("Restart requested");
    return false;
}

bool cmd_SERVICE_MANUALUPDATE(RemoteManager& s, tRequest&, tResponse& response) {
    if (!AutoUpdateEnabled()) {
        response.Set(231, "Automatic updates are disabled");
        return true;
    }
    if (!g_main.StartManualUpdate(kUpdateRunManual)) {
        response.Set(231, "vxupdate already running");
        return true;
    }
    s.Log(LOGT_INFO, "started an update run.");
    response.Set(230, "vxupdate initiated");
    return true;
}

}  // namespace RemoteManagerCommands

void RegisterServiceCommands(RemoteManager::CommandTable& table) {
    using namespace RemoteManagerCommands;
    constexpr u32 kLocal = RemoteManager::kPrivLocal;
    constexpr u32 kCluster = RemoteManager::kPrivCluster;
    constexpr u32 kTmg = RemoteManager::kPrivTmg;
    constexpr u32 kLoggedIn = RemoteManager::kPrivLoggedIn;
    constexpr u32 kWrite = RemoteManager::kPrivWrite;

    RemoteManager::CommandTable* service = table.AddSubTable("SERVICE", kLocal | kCluster | kTmg | kLoggedIn);
    service->Add("MANUALUPDATE", kWrite, cmd_SERVICE_MANUALUPDATE);
    service->Add("RESTART", kWrite, cmd_SERVICE_RESTART);
    RemoteManager::CommandTable* reload = service->AddSubTable("RELOAD", kLocal | kTmg);
    reload->Add("CFG", kTmg, cmd_SERVICE_RELOAD_CFG);
    reload->Add("SDB", kLocal, cmd_SERVICE_RELOAD_SDB);
    reload->Add("UDB", kLocal | kTmg, cmd_SERVICE_RELOAD_UDB);
    reload->Add("VDB", kLocal, cmd_SERVICE_RELOAD_VDB);

    RemoteManager::CommandTable* passwd = table.AddSubTable("PASSWD", kLocal | kLoggedIn);
    passwd->Add("LIST", kLocal | kLoggedIn, cmd_PASSWD_LIST);
    passwd->Add("SET", kLocal | kWrite, cmd_PASSWD_SET);

    // The check makes the service connect to any host and port named: the
    // write right, as the web API's directory check.
    RemoteManager::CommandTable* ldap = table.AddSubTable("LDAP", kLoggedIn);
    ldap->Add("CHECKMAILBOX", RemoteManager::kPrivWriteRight, cmd_LDAP_CHECKMAILBOX);

    table.Add("STATS", kTmg | kLoggedIn, cmd_STATS);
    // Another service's figures are fetched for logged-in users and cluster
    // members only.
    table.Add("SNMP", kCluster | kLoggedIn, cmd_SNMP);
}
