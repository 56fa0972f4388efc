#pragma once
// Minimal Windows shortcut (.lnk) files in the published shell-link format.

#include "core/text/SeqIo.h"
#include "core/winport/WinTypes.h"

// Writes a shortcut to targetPath, a Windows path written with backslashes
// («C:\dir\file.exe»), into out: the header (targetSize in its file-size
// field, show command 1) and the link information with the path as local
// base path. False, with nothing written, when the path holds no backslash
// or is too long (32767 bytes or more); false when out takes less than
// offered.
BOOL WriteShellLink(CSeqWrite* out, const char* targetPath, u32 targetSize);
