// The library's two fixed numbers.

#include "streams/version/LibraryNumbers.h"

u32 GetLibraryNumberA() { return 1000350; }
u32 GetLibraryNumberB() { return 8281; }
