#pragma once
// Growable array of heap C strings; empty slots hold the shared empty string.

#include "core/winport/WinTypes.h"

struct StrPtrArray {
    u64 growthStep;
    u64 capacity;
    u64 count;
    char** slots;

    // Adds n slots (growthStep when n is 0) by reallocating the slot block;
    // false, with nothing changed, when that fails. (Defined in
    // codecs/compress/StrPtrArray.cpp.)
    bool Grow(u64 n);
    // To a larger count: grows to exactly n slots when needed (false when
    // that fails) and fills the new slots with the shared empty string. To a
    // smaller count: frees the strings of the dropped slots. Then count = n.
    bool Resize(u64 n);
    // Appends a heap copy of text (the shared empty string for null),
    // growing by growthStep when full. When the array cannot grow or the copy
    // cannot be made, nothing is added.
    void Append(const char* text);
};

// Frees every string of the array (except null and the shared empty string)
// and its slot block, then sets count 0, the given capacity and the step (1
// when 0) and allocates capacity slots. Returns 1, or 0 when the allocation
// failed (capacity is then 0 and slots null).
int StrArrayReset(StrPtrArray* array, u64 capacity, u64 step);
