// Gives the password and soft-shutdown tools their remote-manager client:
// each call uses a client of its own towards the service on this host.

#include "remotemgr/RemoteManagerClient.h"
#include "service/log/FZvLogD.h"
#include "service/main/ServiceClientHooks.h"

namespace {

// The password is set by the running service; without one the tool says
// so instead of leaving the bare connection failure.
bool SetPassword(const char* user, const char* password) {
    RemoteManagerClient client;
    if (client.SetPassword(user, password)) return true;
    if (client.ConnectFailed()) {
        g_zvlogGlobal.Print(LOGT_ALERT,
                            "The service is not running: start it (vigilox_l64 -start, or -run in the foreground), "
                            "then set the password again");
    } else {
        FString_G cause;
        client.DescribeFailure(&cause);
        g_zvlogGlobal.Print(LOGT_ALERT, "%s", cause.CStr());
    }
    return false;
}

bool SoftShutdown(u32 seconds, FString* why) {
    RemoteManagerClient client;
    if (client.SoftShutdown(seconds)) return true;
    // Without a connection the tool itself says whether a service runs.
    if (client.ConnectFailed()) return false;
    client.DescribeFailure(why);
    return false;
}

struct Registration {
    Registration() {
        g_serviceClientHooks.setPassword = &SetPassword;
        g_serviceClientHooks.softShutdown = &SoftShutdown;
    }
} g_registration;

}  // namespace
