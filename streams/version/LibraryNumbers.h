#pragma once
// Two fixed numbers this library reports on request. Nothing in the system
// reads them yet.

#include "core/winport/WinTypes.h"

// 1000350.
u32 GetLibraryNumberA();
// 8281.
u32 GetLibraryNumberB();
