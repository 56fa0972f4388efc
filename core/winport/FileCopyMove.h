#pragma once
// Copying and moving files by name.

#include "core/winport/WinTypes.h"

constexpr u32 MOVEFILE_REPLACE_EXISTING = 1;
constexpr u32 MOVEFILE_COPY_ALLOWED = 2;

// Copies source to target (create-new when failIfExists, else replaced).
// True only when every byte was read and written and the target closed
// cleanly; a failed copy may leave a partial target behind. The target gets mode 0666 less the file-creation mask; times and modes of the
// source are not copied.
BOOL CopyFileA(const char* source, const char* target, BOOL failIfExists);
BOOL CopyFileW(const wchar_t* source, const wchar_t* target, BOOL failIfExists);

// rename(), replacing an existing target. Across file systems, with
// MOVEFILE_COPY_ALLOWED, copies (target replaced) and removes the source
// only after a complete copy. Other flags are ignored.
BOOL MoveFileExA(const char* source, const char* target, u32 flags);
BOOL MoveFileExW(const wchar_t* source, const wchar_t* target, u32 flags);
