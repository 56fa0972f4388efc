#pragma once
// printf-style output into heap C strings and caller buffers, through the
// common library's formatting engine.

#include "core/winport/WinTypes.h"

// Replaces the content of the heap C string by the formatted text (the
// shared empty string is treated as null; the block is reallocated). When
// the heap fails the slot keeps its old text. Returns the value of the slot.
char* FormatCString(char** slot, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Unbounded formatted print into buffer, which the caller sizes for the
// output. Returns the characters stored, without the terminator.
int MySprintf(char* buffer, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
