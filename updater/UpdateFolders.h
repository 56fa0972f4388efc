#pragma once
// Folder operations of the backup: copying the files of one folder into
// another (sparing some names), and emptying a folder.

#include "core/winport/WinTypes.h"

class CMyStringListT;

// Adds the name of every plain file of folder except the spared names (as
// for CopyFolderFiles) to names. False when the folder exists but cannot be
// listed.
bool ListFolderFiles(const char* folder, const char* const* spared, CMyStringListT* names);

// Creates target (an existing one is fine) and copies every file of source
// except folders and the spared names (a null-terminated list, compared
// without regard to case) over the files of the same name, each replaced
// through a temporary file. False when any copy failed; true when source
// cannot be listed.
bool CopyFolderFiles(const char* source, const char* target, const char* const* spared);

// Deletes every entry of folder (given with a trailing "/") except spared
// (may be null), "." and ".."; sub-folders only with recursive, emptied the
// same way and removed. False only when the folder cannot be listed.
bool DeleteFolderFiles(const char* folder, const char* spared, bool recursive);

// Empties folder (without trailing "/") as DeleteFolderFiles does,
// recursively, keeping the entry named kept (may be null). True when
// nothing else is left in it, or when it does not exist; false when it is
// no folder or something could not be removed.
bool ClearFolder(const char* folder, const char* kept);
