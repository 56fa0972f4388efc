#pragma once
// LogToFile: appends one entry to a log file in the gateway's own line
// format ("[date time]" type tag, blank, text, CR LF), trimming the file to
// its last tenth once it reaches 32 MiB. Each call uses a private log object.

#include "winhelper/VigiloxGuiExports.h"

// type is a mask of the log types (0 allowed). Always 1; a file that cannot
// be created (also after creating its folders) gets nothing. 0 only when
// the log object cannot be set up.
VXGUI_EXPORT int VXGUI_CALL LogToFile(const char* path, unsigned type, const char* text);
