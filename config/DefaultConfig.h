#pragma once
// The built-in default configuration: the factory configuration file that
// the web API's "default" command uploads and the remote manager serves. It
// is not a layer under the loaded files: readers of a key supply their own
// default when a loaded configuration lacks it.

#include "core/winport/WinTypes.h"

// The text in the sectioned configuration format, ended by a zero that
// g_defaultConfigLength does not count. Read-only, process-wide.
extern const char* const g_defaultConfigText;
extern const u32 g_defaultConfigLength;
