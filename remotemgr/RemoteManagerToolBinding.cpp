// Gives the password and soft-shutdown tools their remote-manager client:
// each call uses a client of its own towards the service on this host.

#include "remotemgr/RemoteManagerClient.h"
#include "service/main/ServiceClientHooks.h"

namespace {

bool SetPassword(const char* user, const char* password) { return RemoteManagerClient().SetPassword(user, password); }

bool SoftShutdown(u32 seconds) { return RemoteManagerClient().SoftShutdown(seconds); }

struct Registration {
    Registration() {
        g_serviceClientHooks.setPassword = &SetPassword;
        g_serviceClientHooks.softShutdown = &SoftShutdown;
    }
} g_registration;

}  // namespace
