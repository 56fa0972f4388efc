#pragma once
// Growable array of heap C strings; empty slots hold the shared empty string.

#include "core/winport/WinTypes.h"

struct StrPtrArray {
    u64 growthStep;
    u64 capacity;
    u64 count;
    char** slots;
};

// Frees every string of the array (except null and the shared empty string)
// and its slot block, then sets count 0, the given capacity and the step (1
// when 0) and allocates capacity slots. Returns 1, or 0 when the allocation
// failed (capacity is then 0 and slots null).
int StrArrayReset(StrPtrArray* array, u64 capacity, u64 step);
