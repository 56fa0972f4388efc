#pragma once
// Helpers shared by the configuration, template and environment commands.

#include "core/strings/FString.h"
#include "remotemgr/RemoteManager.h"

// Sets 232 "Configuration not fully active, restart required" when the
// current configuration asks for a restart, else 231 "Configuration fully
// active". What cannot run (StartFailures) and notInForce (settings of the
// change that do not take effect; null or empty for none) follow as
// "Configuration not fully active: <text>; <text>".
void ReportConfigurationState(RemoteManager::tResponse& response, const char* notInForce = nullptr);

// The session's temporary file: "rm-" and the calling thread's kernel id as
// eight lower-case hex digits, in the temporary directory of the current
// configuration. Any file of that name is deleted first. Sessions run on
// threads of their own, so concurrent sessions never share a name.
void MakeTempFileName(FString& name);

// Creates path anew for writing (mode 0640: it may hold a configuration with
// secrets; a name already taken, a planted link included, is refused).
// The descriptor, or -1.
int CreateTempFile(const char* path);

// A name that stays inside its directory: not empty, no "/", "\", no ".."
// and not "." itself.
bool IsPlainFileName(const char* name);

// Which table of the URL filter SendNameTable lists.
enum class NameTableKind { kCategories, kCountries, kContinents };

// Sends every entry of the current configuration's name table but the first
// ("none") as "<entry> <name>" values, the name in language from the current
// URL filter, and sets 230 "Transfer complete". False when sending failed.
bool SendNameTable(RemoteManager& session, const char* language, NameTableKind kind,
                   RemoteManager::tResponse& response);
