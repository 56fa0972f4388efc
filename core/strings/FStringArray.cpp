/*
 * Holds strings through a block of owned pointers and cuts text into such pieces. An append stores
 * the new pointer last, so a throw midway leaves the count unchanged.
 */
#include "core/strings/FStringArray.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/strings/StringHeap.h"

namespace {
constexpr u32 kGrowStep = 16;
}

FStringArray::~FStringArray() { RemoveAll(); }

void FStringArray::Grow() {
    if (m_count > 0xFFFFFFFFu - kGrowStep) throw FX_NoMem();
    // A full block of 16 gives 32 / 16 * 16 = 32.
    u32 capacity = (m_count + kGrowStep) / kGrowStep * kGrowStep;
    void* items = g_stringHeap.Realloc(m_items, sizeof(FString*) * static_cast<size_t>(capacity));
    if (!items) throw FX_NoMem();
    m_items = static_cast<FString**>(items);
    std::memset(m_items + m_capacity, 0, sizeof(FString*) * (capacity - m_capacity));
    m_capacity = capacity;
}

FString& FStringArray::AddCopy(const void* data, u32 len) {
    if (m_count == m_capacity) Grow();
    FString* item = new (std::nothrow) FString;
    if (!item) throw FX_NoMem();
    if (len) {
        try {
            item->Assign(data, len);
        } catch (...) {
            // Not yet in the array, so nothing else would delete it.
            delete item;
            throw;
        }
    }
    m_items[m_count++] = item;
    return *item;
}

void FStringArray::RemoveAt(u32 i) {
    delete m_items[i];
    // With 5 items and i = 1, three pointers move down and slot 4 is nulled.
    std::memmove(m_items + i, m_items + i + 1, sizeof(FString*) * (m_count - i - 1));
    m_items[--m_count] = nullptr;
}

void FStringArray::RemoveAll() {
    for (u32 i = 0; i < m_count; ++i) delete m_items[i];
    std::free(m_items);
    m_items = nullptr;
    m_count = 0;
    m_capacity = 0;
}

u32 FStringSplit(const FString& text, u8 separator, FStringArray& items) {
    // text must not be an element of items, which are deleted here before it is read.
    items.RemoveAll();
    u32 len = text.Length();
    u32 pos = 0;
    while (pos < len) {
        u32 sep = text.FindChar(pos, separator);
        u32 end = sep == FString::kNotFound ? len : sep;
        items.AddCopy(text.Data() + pos, end - pos);
        // For "a," this gives 2, the length, so no empty last piece follows.
        pos = end + 1;
    }
    return items.Count();
}
