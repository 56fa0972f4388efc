// SetSystemVariables: host name, version, build system, operating system
// and program path of the running service.

#include "streams/store/SystemVariables.h"

#include <cstring>

#include "core/text/MyPrintf.h"
#include "core/winport/ModuleLoading.h"
#include "core/netbase/HostResolve.h"
#include "streams/version/ModuleVersionRecord.h"
#include "streams/version/OsVersionInfo.h"

namespace {

constexpr u32 kHostNameSize = 256;
constexpr u32 kModulePathSize = 1024;

// Static storage, because GetSystemHostName hands out a pointer to this array, which has to stay
// valid after SetSystemVariables returns.
char g_hostName[kHostNameSize];

void SetText(CMyHashTable& table, const char* name, const char* value) {
    table.Set(name, value, strlen(value) + 1);
}

} // namespace

void SetSystemVariables(CMyHashTable& table) {
    GetFullHostName(g_hostName, sizeof g_hostName);
    SetText(table, "HOSTNAME", g_hostName);
    SetText(table, "VERSION", GetOwnVersionText());
    SetText(table, "BUILDOS", "LINUX64");

    OsVersionInfo os(true);
    char text[kOsTextSize], servicePack[kOsTextSize];
    // Holds the longest result exactly: two texts of at most kOsTextSize - 1 characters, the space
    // between them and the terminating zero make 2 * kOsTextSize bytes.
    char description[2 * kOsTextSize] = "";
    if (os.ToText(text, servicePack) && servicePack[0])
        MySnprintf(description, sizeof description, "%s %s", text, servicePack);
    else if (text[0])
        MySnprintf(description, sizeof description, "%s", text);
    SetText(table, "OS", description);

    char path[kModulePathSize];
    // A return of 0 means the path was not found; the empty string keeps SetText from running
    // strlen over an unset buffer.
    if (GetModuleFileNameA(nullptr, path, sizeof path) == 0) path[0] = 0;
    SetText(table, "MODULEPATH", path);
}

const char* GetSystemHostName() { return g_hostName; }
