/*
 * Stores u32 values in one heap block that gains m_growStep entries when full, so by default the
 * capacity goes 0, 16, 32. Clear frees the block but keeps the step, and Append can then start
 * again.
 */
#include "core/containers/UIntArray.h"

#include <cstdlib>

#include "core/text/ArraySort.h"

UIntArray::~UIntArray() { Clear(); }

bool UIntArray::Append(u32 value) {
    if (m_count == m_capacity) {
        // Keeps the 32-bit sum below from wrapping.
        if (m_capacity > 0xFFFFFFFFu - m_growStep)
            return false;
        const u32 capacity = m_capacity + m_growStep;
        u32* items = static_cast<u32*>(realloc(m_items, sizeof(u32) * static_cast<size_t>(capacity)));
        if (items == nullptr)
            return false;
        m_items = items;
        m_capacity = capacity;
    }
    m_items[m_count++] = value;
    return true;
}

void UIntArray::Sort() {
    if (m_count > 1)
        SortU32(m_items, m_count);
}

void UIntArray::Clear() {
    free(m_items);
    m_items = nullptr;
    m_capacity = 0;
    m_count = 0;
}
