#pragma once
// The fixed tables of the updater: the products it can update (one row per
// product, the last row that finds its service program wins), the platform
// names of version-record codes, and the version set it compares.

#include "core/winport/WinTypes.h"

struct ProductEntry {
    const char* serviceProgram;
    const char* serviceTitle;
    const char* watchdogTitle;
    const char* configFile;
    const char* storeFile;
    const char* prefix;
    u16 defaultRemotePort;
    bool hasAntispam;
    bool hasWatchdog;
    const char* logPathKey;
    bool logPathIsFolder;
    // The name of the service under which its lock files lie in run/.
    const char* serviceName;
};

constexpr u32 kProductCount = 2;
const ProductEntry* GetProductTable();

// "l64" for 0x1003 and the other known codes; "unknown" for any other.
const char* PlatformName(u32 code);

// Versions as a*1000000 + b*1000 + c; builds as plain numbers.
struct VersionSet {
    u32 vdbBuild = 0;
    u32 sdbBuild = 0;
    u32 udbBuild = 0;
    u32 updater = 0;
    u32 product = 0;
    u32 engine = 0;
    u32 antispam = 0;
    char updaterText[16] = "0.0.0";
    char productText[16] = "0.0.0";
    char engineText[16] = "0.0.0";
    char antispamText[16] = "0.0.0";
    // Refreshes the four texts from the numbers.
    void MakeTexts();
};

// "%u.%u.%u" of n / 1000000, n / 1000 % 1000 and n % 1000 into out (16 bytes).
char* VersionText(char* out, u32 number);
