#pragma once
// GrowArray: a growable array of plain records (copied bytewise), such as
// the 64-bit values of UInt64Array and the element records of the WCCP
// sections. The capacity grows by the growth step when full.

#include <cstdlib>
#include <cstring>

#include "core/winport/WinTypes.h"

template <class T>
class GrowArray {
public:
    GrowArray() = default;
    ~GrowArray() { Reset(0, m_growStep); }
    GrowArray(const GrowArray&) = delete;
    GrowArray& operator=(const GrowArray&) = delete;

    // Frees the block, count 0, capacity n, growth step step (0 counts as
    // 1); false when room for n elements cannot be allocated (capacity 0).
    bool Reset(u64 n, u64 step) {
        free(m_items);
        m_items = nullptr;
        m_count = 0;
        m_capacity = 0;
        m_growStep = step == 0 ? 1 : step;
        if (n == 0) return true;
        if (n > ~u64(0) / sizeof(T)) return false;
        m_items = static_cast<T*>(malloc(n * sizeof(T)));
        if (m_items == nullptr) return false;
        m_capacity = n;
        return true;
    }

    // Stores value at the end; false (nothing stored) when the block cannot
    // grow.
    bool Append(const T& value) {
        if (m_count == m_capacity) {
            u64 grown = m_capacity + m_growStep;
            if (grown < m_capacity || grown > ~u64(0) / sizeof(T)) return false;
            T* items = static_cast<T*>(realloc(m_items, grown * sizeof(T)));
            if (items == nullptr) return false;
            m_items = items;
            m_capacity = grown;
        }
        memcpy(&m_items[m_count++], &value, sizeof(T));
        return true;
    }

    u64 GetCount() const { return m_count; }
    u64 GetCapacity() const { return m_capacity; }
    u64 GetGrowStep() const { return m_growStep; }
    const T& At(u64 i) const { return m_items[i]; }
    T& At(u64 i) { return m_items[i]; }

private:
    u64 m_growStep = 4;
    u64 m_capacity = 0;
    u64 m_count = 0;
    T* m_items = nullptr;
};
