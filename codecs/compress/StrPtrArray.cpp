/*
 * Keeps a growable array of heap string pointers, where count slots are in use and capacity are
 * allocated. Resizing and appending both enlarge it through one growth routine.
 */
#include "core/containers/StrPtrArray.h"

#include <cstdlib>

#include "core/containers/HeapCString.h"

bool StrPtrArray::Grow(u64 n) {
    if (n == 0) n = growthStep;
    // Keeps the byte count passed to realloc from overflowing.
    if (n == 0 || n > ~u64(0) / sizeof(char*) - capacity) return false;
    u64 newCapacity = capacity + n;
    char** grown = static_cast<char**>(realloc(slots, newCapacity * sizeof(char*)));
    // On failure realloc leaves the old block intact, so the array stays usable.
    if (grown == nullptr) return false;
    slots = grown;
    capacity = newCapacity;
    return true;
}

bool StrPtrArray::Resize(u64 n) {
    if (n > count) {
        if (n > capacity && !Grow(n - capacity)) return false;
        for (u64 i = count; i < n; i++) slots[i] = g_SharedEmptyString;
    } else {
        for (u64 i = n; i < count; i++) FreeHeapString(&slots[i]);
    }
    count = n;
    return true;
}

void StrPtrArray::Append(const char* text) {
    // When growth or the copy fails, the text is dropped and count stays unchanged.
    if (count == capacity && !Grow(0)) return;
    char* slot = nullptr;
    AssignCStringCopy(&slot, text);
    if (slot == nullptr) return;
    slots[count++] = slot;
}
