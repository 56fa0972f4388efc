/*
 * Empties a string array and gives it a new slot block. On entry slots must be null or a valid
 * heap block, because the old contents are freed first.
 */
#include "core/containers/StrPtrArray.h"

#include <cstdlib>

#include "core/containers/HeapCString.h"

int StrArrayReset(StrPtrArray* array, u64 capacity, u64 step) {
    if (array->slots) {
        for (u64 i = 0; i < array->count; i++)
            FreeHeapString(&array->slots[i]);
        free(array->slots);
    }
    array->slots = nullptr;
    array->count = 0;
    array->growthStep = step ? step : 1;
    // Stays 0 on both failure returns below.
    array->capacity = 0;
    if (capacity == 0) return 1;
    if (capacity > ~u64(0) / sizeof(char*)) return 0;
    array->slots = static_cast<char**>(malloc(capacity * sizeof(char*)));
    if (array->slots == nullptr) return 0;
    array->capacity = capacity;
    return 1;
}
