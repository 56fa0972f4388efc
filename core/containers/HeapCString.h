#pragma once
// Heap C strings: a char* that is null, a block of the C heap, or the shared
// empty string, a constant "" that stands for an empty value and is never
// freed. Blocks are sized (length | 15) + 1 so that short edits rarely
// reallocate.

#include "core/winport/WinTypes.h"

// The shared empty string. Never written to, never freed.
extern char g_SharedEmptyString[1];

inline bool IsSharedEmptyString(const char* s) {
    return s == g_SharedEmptyString;
}

// Frees a heap C string unless it is null or the shared empty string, and
// leaves the slot null.
void FreeHeapString(char** slot);

// The slot becomes a fresh copy of text in a block of (length | 15) + 1
// bytes, or the shared empty string when text is null or the shared empty
// string. The old value is freed afterwards (so text may point into it),
// unless it was null or the shared empty string. When the heap fails the
// slot keeps its old value. Returns the new value of the slot.
char* AssignCStringCopy(char** slot, const char* text);

// Appends text, reallocating to (total length | 15) + 1 bytes. Nothing
// happens when text is null or the shared empty string; a slot holding null
// or the shared empty string counts as empty. When the heap fails the slot
// keeps its old value. Returns the value of the slot.
char* AppendHeapString(char** slot, const char* text);

// When size is not 0: frees the old value and allocates (size | 15) + 1
// bytes without content (the first byte is set to 0); returns the new buffer,
// or null (slot null) when the heap fails. With size 0 the slot is left as
// it is and its value returned.
char* ReserveCString(char** slot, u64 size);
