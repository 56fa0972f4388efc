// Gives the command-line tools their remote-manager client: each call uses
// a client of its own towards the service on this host.

#include "core/containers/CMyStringListT.h"
#include "remotemgr/RemoteManagerClient.h"
#include "service/main/ServiceClientHooks.h"

namespace {

bool SetPassword(const char* user, const char* password) { return RemoteManagerClient().SetPassword(user, password); }

bool SoftShutdown(u32 seconds) { return RemoteManagerClient().SoftShutdown(seconds); }

bool SupportZip(CMyStream* target, const CMyStringListT& arguments) {
    return RemoteManagerClient().SupportZip(target, arguments);
}

bool ImportReportStore(CMyStream* source) { return RemoteManagerClient().ImportReportStore(source); }

bool ExportReportStore(CMyStream* target, u32 count, const char* const* arguments) {
    return RemoteManagerClient().ExportReportStore(target, count, arguments);
}

struct Registration {
    Registration() {
        g_serviceClientHooks.setPassword = &SetPassword;
        g_serviceClientHooks.softShutdown = &SoftShutdown;
        g_serviceClientHooks.supportZip = &SupportZip;
        g_serviceClientHooks.importReportStore = &ImportReportStore;
        g_serviceClientHooks.exportReportStore = &ExportReportStore;
    }
} g_registration;

}  // namespace
