#pragma once
// Brings the virus database file up to date from an update server: asks the
// server's script for the newest version and the download locations,
// downloads the incremental file from the installed version and merges it,
// and falls back to the whole database when the increment is missing or
// the merge fails.
//
// Everything downloaded is untrusted: the increment and the whole database
// are admitted only with a detached Ed25519 signature (URL + ".sig") that
// matches the public key given, and the new database must pass the strict
// container check. The installed file is replaced by temporary file, fsync
// and rename, so a failed or interrupted update leaves it as it was.

#include <cstddef>

#include "core/winport/WinTypes.h"

// The merge: (installed database, output path, incremental file) -> 0 on
// success, as Q7PatchVdb.
using VdbPatchFunction = i32 (*)(const char* installed, const char* output, const char* increment);
// Log callback: context, type mask (kAutoUpdateWarn, kAutoUpdateInfo), format.
using AutoUpdateLogFunction = void (*)(void* context, u32 type, const char* format, ...);

constexpr u32 kAutoUpdateWarn = 0xF0;
constexpr u32 kAutoUpdateInfo = 0xF00;

// Results of AutoUpdateVdb.
constexpr i32 kAutoUpdateDone = 0;
constexpr i32 kAutoUpdateAborted = 1;
constexpr i32 kAutoUpdateCurrent = 2;
constexpr i32 kAutoUpdateFailed = 254;

// proxyHost null or empty: direct; abortEvent 0 or all ones: none;
// userAgent null: the default. publicKeyPath: the Ed25519 key (PEM) that
// must have signed every downloaded file.
i32 AutoUpdateVdb(VdbPatchFunction patch, const char* directory, const char* serverUrl, const char* proxyHost,
                  u16 proxyPort, u64 abortEvent, AutoUpdateLogFunction log, void* logContext,
                  const char* userAgent, const char* publicKeyPath);

// target (size bytes) = directory, completed with fileName unless it already
// names that file: a '/' is added where needed. With resolve and a file
// there whose name matches without regard to case, the name takes the
// letter case the directory shows.
void JoinPathResolveCase(char* target, size_t size, const char* directory, const char* fileName, bool resolve);
