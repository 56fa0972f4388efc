#pragma once
// The program's own version as the command line reports it: the text and
// numbers of the program's version record, and the build platform's name
// from the system variables.

#include "core/winport/WinTypes.h"

// major << 16 | minor of the program's version record.
u32 GetProgramVersionHigh();
// The short notice printed under the version line.
const char* GetProgramNotice();

// Fills the run-time store's system variables, then prints
// "vigilox, Version <VERSION> (<BUILDOS>)\n".
void PrintVersionLine();
