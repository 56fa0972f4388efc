#pragma once
// How "-reloadcfg" and "-reloadvdb" learn the outcome of the reload that
// their signal asked for: after every reload of the configuration the
// service writes "<lock directory>/<name>.reload" (of the virus database
// "<name>.reloadvdb", "ok" or "failed"), "ok", "backup" (the main file failed,
// its backup is in force), "failed" or "notrunning" (in force, but a
// listener or module of it does not run), a line feed and the
// messages of the load. The tool removes the file before it signals and
// waits for a new one. The lock directory belongs to the service's user and
// nobody else may write it (ServiceLockFile.h).

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// The reports of the configuration and of the virus database.
constexpr const char* kConfigReloadReport = "reload";
constexpr const char* kVdbReloadReport = "reloadvdb";

// "<dir>/<name>.<kind>".
void ReloadReportPath(const char* dir, const char* name, const char* kind, FString_G* out);

enum class ReloadOutcome { kReloaded, kBackup, kFailed, kNoReport, kNotRunning };

// Writes the report through a temporary name, so that a reader never sees
// half of it. False when it could not be written.
bool WriteReloadReport(const char* path, ReloadOutcome outcome, const char* text);

// Waits up to timeoutMs for the report at path; its messages go to *text.
ReloadOutcome WaitForReloadReport(const char* path, u32 timeoutMs, FString* text);
