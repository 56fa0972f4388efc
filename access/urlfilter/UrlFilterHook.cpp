// Plugs the URL filter into every configuration load and into the service's
// URL-database reload command.

#include "access/urlfilter/UrlFilterSwitch.h"
#include "config/ConfigLoadHooks.h"
#include "config/ConfigSnapshot.h"
#include "service/log/FZvLogD.h"
#include "service/main/ScannerHooks.h"
#include "service/main/ServiceReloadHooks.h"

namespace {

void (*g_configReloaded)(int done) = nullptr;

void OnReloaded(bool changed) {
    void (*callback)(int) = __atomic_load_n(&g_configReloaded, __ATOMIC_ACQUIRE);
    if (callback != nullptr)
        callback(changed ? 1 : 0);
}

void Configure(ConfigSnapshot* snapshot, void (*onReloaded)(int done)) {
    __atomic_store_n(&g_configReloaded, onReloaded, __ATOMIC_RELEASE);
    // The engine library is initialised before the filter library: a filter
    // loaded now waits until the scanner's initialisation has ended.
    if (IsScannerInitialisationPending()) RequestUrlFilterInitializeLater();
    ConfigureUrlFilter(snapshot, &snapshot->upstreamProxy, OnReloaded);
}

void ReloadCommand() {
    if (!StartUrlDatabaseReload())
        g_zvlogGlobal.Print(LOGT_WARN, "VX-control: Reloading URL-database failed - no thread");
}

struct Registration {
    Registration() {
        g_configLoadHooks.configureUrlFilter = &Configure;
        g_serviceReloadHooks.reloadUrlDatabase = &ReloadCommand;
    }
};

Registration g_registration;

}  // namespace
