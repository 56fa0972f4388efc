#pragma once
// The end of a log file as the remote manager hands it out: the last
// tailLength bytes, from the byte after the first LF inside them, so the
// text begins with a whole line.

#include "core/winport/WinTypes.h"

class CMyStream;
class CMyThreadSave;
class CZvLogFile;

// Copies the tail of path into target. lock (may be null) is held while the
// file is read, so the writer of the log never leaves half a line in it.
// False when the file does not open.
bool CopyLogTail(const char* path, u64 tailLength, CMyStream* target, CMyThreadSave* lock);

// The same for the current file of log, under the log's lock (its path is
// read under the lock too, as a reload may change it).
bool CopyLogTail(CZvLogFile& log, u64 tailLength, CMyStream* target);

// The name of a log inside the support archive: "log/" and the file's base
// name (the path cut after its last '/', '\\' or ':').
void SupportLogEntryName(const char* path, char* out, u32 size);
