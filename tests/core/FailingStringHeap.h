#pragma once
// Makes the C heap of the string code (pool, FString_G, formatted appends)
// fail for as long as the object lives.

#include "core/strings/StringHeap.h"

struct FailingStringHeap {
    StringHeapFunctions saved = g_stringHeap;
    FailingStringHeap() {
        g_stringHeap.Malloc = [](size_t) -> void* { return nullptr; };
        g_stringHeap.Realloc = [](void*, size_t) -> void* { return nullptr; };
    }
    ~FailingStringHeap() { g_stringHeap = saved; }
    FailingStringHeap(const FailingStringHeap&) = delete;
    FailingStringHeap& operator=(const FailingStringHeap&) = delete;
};
