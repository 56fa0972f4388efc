// Plugs the certificate store into every configuration load: each snapshot
// gets the identities of the configuration directory's certs/ folder.

#include "config/ConfigLoadHooks.h"
#include "config/ConfigSnapshot.h"
#include "net/tls/CCertificateStore.h"
#include "service/config/FConfigManager.h"

namespace {

void LoadCertificates(ConfigSnapshot* snapshot) {
    CCertificateStore* store = new CCertificateStore;
    delete snapshot->certificates;
    snapshot->certificates = store;
    const FConfigManager* manager = FConfigManager::GetInstance();
    store->Load(manager != nullptr ? manager->GetConfigDirectory() : "");
}

struct Registration {
    Registration() { g_configLoadHooks.loadCertificates = &LoadCertificates; }
};

Registration g_registration;

}  // namespace
