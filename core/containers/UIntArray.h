#pragma once
// UIntArray: a growing array of u32 values (the WCCP router addresses of a
// configuration snapshot). It grows by growStep entries at a time.

#include "core/winport/WinTypes.h"

class UIntArray {
public:
    UIntArray() = default;
    ~UIntArray();
    UIntArray(const UIntArray&) = delete;
    UIntArray& operator=(const UIntArray&) = delete;

    // Appends value; false (array unchanged) when memory runs out.
    bool Append(u32 value);
    // Ascending order.
    void Sort();
    void Clear();

    u32 GetCount() const { return m_count; }
    u32 At(u32 i) const { return m_items[i]; }

private:
    u32 m_growStep = 16;
    u32 m_capacity = 0;
    u32 m_count = 0;
    u32* m_items = nullptr;
};
