/*
 * Sets up the heap function table at compile time, so it is ready before any dynamic
 * initialisation runs.
 */
#include "core/strings/StringHeap.h"

#include <cstdlib>

constinit StringHeapFunctions g_stringHeap = {std::malloc, std::realloc};
