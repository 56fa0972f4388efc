#pragma once
// A growable array of owned pointers: the children of a web API node and the
// operations of an update transaction. Growth happens in steps of the growth
// step (0 counts as 1); elements are deleted through their virtual
// destructor when removed, reset or destroyed.

#include <cstdlib>
#include <cstring>

#include "core/errors/FX_Exceptions.h"
#include "core/winport/WinTypes.h"

template <typename T>
class OwnedPtrArray {
public:
    explicit OwnedPtrArray(u64 growth = 16) : m_growth(growth ? growth : 1) {}
    ~OwnedPtrArray() { Reset(0, m_growth); }
    OwnedPtrArray(const OwnedPtrArray&) = delete;
    OwnedPtrArray& operator=(const OwnedPtrArray&) = delete;

    u64 Count() const { return m_count; }
    T* At(u64 index) const { return index < m_count ? m_items[index] : nullptr; }

    // Takes ownership of item and returns its index. Throws FX_NoMem when the
    // array cannot grow; the item is then deleted and nothing is stored.
    u64 Add(T* item) {
        if (m_count == m_capacity) {
            u64 capacity = m_capacity + m_growth;
            void* grown = capacity < (~u64(0) / sizeof(T*)) ? realloc(m_items, capacity * sizeof(T*)) : nullptr;
            if (grown == nullptr) {
                delete item;
                throw FX_NoMem();
            }
            m_items = static_cast<T**>(grown);
            m_capacity = capacity;
        }
        m_items[m_count] = item;
        return m_count++;
    }

    // Takes the element at index out of the array (the ones behind it move
    // down) and deletes it. False for an index at or past the count.
    bool RemoveAt(u64 index) {
        T* item = Detach(index);
        if (item == nullptr) return false;
        delete item;
        return true;
    }

    // Takes the element at index out of the array without deleting it; the
    // caller owns it. Null for an index at or past the count.
    T* Detach(u64 index) {
        if (index >= m_count) return nullptr;
        T* item = m_items[index];
        memmove(m_items + index, m_items + index + 1, (m_count - index - 1) * sizeof(T*));
        m_count--;
        return item;
    }

    // Deletes every element, frees the storage and reserves capacity slots
    // (none on failure) with the new growth step.
    void Reset(u64 capacity, u64 growth) {
        for (u64 i = 0; i < m_count; ++i)
            delete m_items[i];
        free(m_items);
        m_items = nullptr;
        m_count = m_capacity = 0;
        m_growth = growth ? growth : 1;
        if (capacity > 0 && capacity < (~u64(0) / sizeof(T*))) {
            m_items = static_cast<T**>(malloc(capacity * sizeof(T*)));
            if (m_items) m_capacity = capacity;
        }
    }

private:
    u64 m_growth;
    u64 m_capacity = 0;
    u64 m_count = 0;
    T** m_items = nullptr;
};
