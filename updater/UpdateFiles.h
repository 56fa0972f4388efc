#pragma once
// File operations of the updater that must survive a crash or a kill at any
// moment: a file is replaced by writing a temporary file in the target's
// folder, flushing it to the disk and renaming it over the target, so the
// target is always either the old file or the new one, never half of one.
// Also the rule for names that packages carry.

#include "core/winport/WinTypes.h"

// Copies source to a temporary file beside target, flushes it, gives it the
// mode and renames it over target, then flushes the folder. False (target
// untouched, temporary file removed) when any step fails.
bool ReplaceFileDurably(const char* source, const char* target, u32 mode);

// Writes length bytes to path through ReplaceFileDurably's rule.
bool WriteFileDurably(const char* path, const void* data, u64 length, u32 mode);

// A name an update package may carry for a file of the installation: a
// relative path without "..", "." components, empty components, a leading
// "/" or "\\", a "\\" or a ":". False for anything else.
bool IsSafeEntryName(const char* name);

// True when path (relative to the working directory, which is the
// installation directory) stays inside it once the symbolic links of its
// existing folders are resolved.
bool StaysInsideInstallation(const char* path);
