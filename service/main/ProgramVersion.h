#pragma once
// The program's own version: its text ("3.36.7.0") and version word (major
// << 16 | minor in the high half), and the build platform's name.

#include "core/winport/WinTypes.h"

const char* GetProgramVersionText();
// major << 16 | minor.
u32 GetProgramVersionHigh();
// build << 16 | revision.
u32 GetProgramVersionLow();
// The short notice printed under the version line.
const char* GetProgramNotice();
// "LINUX64".
const char* GetBuildOsName();

// Prints "vigilox, Version <text> (<build os>)\n".
void PrintVersionLine();
