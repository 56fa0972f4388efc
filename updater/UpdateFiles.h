#pragma once
// File replacement of the updater that survives a crash or a kill at any
// moment: the new content goes into a temporary file in the target's
// folder, is flushed to the disk and renamed over the target, so the target
// is always either the old file or the new one, never half of one. One
// updater runs at a time: a temporary file found beside a target is what a
// killed run left, and it is removed before the target is written again.

#include "core/winport/WinTypes.h"

// Copies source over target that way, with the mode. False (target
// untouched) when any step fails.
bool ReplaceFileDurably(const char* source, const char* target, u32 mode);

// Writes length bytes to path that way.
bool WriteFileDurably(const char* path, const void* data, u64 length, u32 mode);

// Copies the content of source into the open file out and gives out the
// mode. False when source cannot be read or out written.
bool CopyFileInto(const char* source, int out, u32 mode);
