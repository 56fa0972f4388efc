#pragma once
// The System V init script and runlevel links that "-install" writes and
// "-remove" deletes. Every path lies below a system root: "/" on a real
// machine, a scratch directory in tests (the environment variable
// VX_SYSTEM_ROOT names it).

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// The system root: VX_SYSTEM_ROOT when set and not empty, else "/". Always
// ends with "/".
void GetSystemRoot(FString_G* out);

// The text of the init script for the service name: the daemon's full path,
// the display name in the description, the entries start, stop, status, the
// reload entries enabled in options (kServiceReload* flags) and
// force-reload|restart.
void FormatInitScript(FString_G* out, const char* serviceName, const char* displayName, const char* daemonPath,
                      u32 options);

// Writes "<root>etc/init.d/<name>" (mode 0755, replacing an existing one
// through a temporary file and a rename) and the links
// "<root>etc/rc<n>.d/K01<name>" (runlevels 0, 1, 6) and ".../S85<name>"
// (2 to 5) to "../init.d/<name>". A missing runlevel directory only leaves
// out its link; any other failure returns false with what could not be
// written and why in *reason.
bool WriteInitScript(const char* root, const char* serviceName, const char* displayName, const char* daemonPath,
                     u32 options, FString_G* reason);

// Deletes the script and the seven links.
void RemoveInitScript(const char* root, const char* serviceName);

// True when "<root>etc/init.d/<name>" exists.
bool InitScriptExists(const char* root, const char* serviceName);

// True when "<root>etc/debian_version" exists: update-rc.d is used there.
bool IsDebianSystem(const char* root);
