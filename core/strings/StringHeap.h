#pragma once
// The C-heap allocations of the string pool, FString_G and the formatted
// appends go through these two pointers, so that tests can make the heap fail
// at a chosen moment and check that no content is lost. They point at the C
// library's malloc and realloc and nothing in the program changes them;
// blocks are always released with the C library's free.

#include <cstddef>

struct StringHeapFunctions {
    void* (*Malloc)(size_t size);
    void* (*Realloc)(void* block, size_t size);
};

extern StringHeapFunctions g_stringHeap;
