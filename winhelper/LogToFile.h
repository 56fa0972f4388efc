#pragma once
// LogToFile: appends one entry to a log file in the gateway's own line format
// ("[dd.mm.yyyy hh:mm:ss]", the five-character type tag, a blank, the text,
// CR LF), trimming the file to its last tenth once it has reached 32 MiB.
// Each call opens, writes once at the end and closes, so calls from several
// threads or programs share the file.

#include "winhelper/VigiloxGuiExports.h"

// type is a mask of the log types (0 allowed). path may use '/' or '\\'; its
// missing folders are made. Always 1, also when the file cannot be created
// (nothing is written then) or the write fails ("error write file <code>"
// on standard output); 0 only when no memory is left.
VXGUI_EXPORT int VXGUI_CALL LogToFile(const char* path, unsigned type, const char* text);
