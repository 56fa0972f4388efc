#pragma once
// Where the service is installed, derived from the path of its executable:
// every tool and the service itself resolve relative paths such as "conf/",
// "log/" and "tmp/" against the installation directory.

#include "core/strings/FString.h"

struct InstallPaths {
    // The executable's directory with a trailing "/"; its parent when that
    // directory is named "bin" (in any case).
    FString_G installDir;
    // installDir + "conf/" when "bin" was removed, else installDir.
    FString_G configDir;
    // The executable's directory with a trailing "/".
    FString_G programDir;
    // The executable's full path.
    FString_G executable;
};

// Fills *out from the executable's path; a relative path is made absolute
// against workingDir. Throws FX_NoMem when memory runs out.
void ComputeInstallPaths(const char* executablePath, const char* workingDir, InstallPaths* out);

// The running program's full path into *out (GetModuleFileNameA, else
// /proc/self/exe); false when neither gives one.
bool GetOwnExecutablePath(FString_G* out);
