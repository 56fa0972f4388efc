#pragma once
// The growable array of the filter library's engines: fixed-size elements
// in one heap block, with sorted insertion, bisection search and an in-place
// sort. Elements are moved with memcpy, so they must not point into
// themselves. Elements that own resources (texts, nested arrays) name a
// release function through the traits; the array calls it whenever an
// element leaves (Reset, RemoveAt, a smaller SetCount, the destructor).
// One owner at a time; a filled array may be read by many threads at once.

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/containers/QuickSort.h"
#include "core/winport/WinTypes.h"

// Default traits: plain elements own nothing; new elements start as zeros.
template <typename T> struct GrowArrayPlain {
    static void Release(T&) {}
    static void Construct(T* item) { std::memset(static_cast<void*>(item), 0, sizeof(T)); }
};

// What SortedInsert does when an equal element is present.
enum class GrowInsert : int {
    Refuse = 0,    // returns -1, nothing changes
    Overwrite = 1, // the new element replaces the equal one
    Before = 2,    // the new element goes in front of the equal one
    After = 3,     // the new element goes behind the equal one
};

template <typename T, typename Traits = GrowArrayPlain<T>> class GrowArray {
public:
    GrowArray() = default;
    ~GrowArray() { ReleaseAll(); }
    GrowArray(const GrowArray&) = delete;
    GrowArray& operator=(const GrowArray&) = delete;

    // Releases every element and the block, then makes room for capacity
    // elements with the given growth step (0 is taken as 1). False, with
    // capacity and count 0, when the allocation fails.
    bool Reset(u64 capacity, u64 step) {
        ReleaseAll();
        m_step = step == 0 ? 1 : step;
        if (capacity == 0)
            return true;
        if (capacity > kMaxElements)
            return false;
        m_items = static_cast<T*>(std::malloc(capacity * sizeof(T)));
        if (m_items == nullptr)
            return false;
        m_capacity = capacity;
        return true;
    }

    // Enlarges the capacity by k elements (0: by the step). False with the
    // old block untouched when the reallocation fails or would overflow.
    bool Grow(u64 k) {
        u64 add = k != 0 ? k : (m_step != 0 ? m_step : 1);
        if (add > kMaxElements - m_capacity)
            return false;
        u64 capacity = m_capacity + add;
        T* items = static_cast<T*>(std::realloc(static_cast<void*>(m_items), capacity * sizeof(T)));
        if (items == nullptr)
            return false;
        m_items = items;
        m_capacity = capacity;
        return true;
    }

    // Makes n the count: new elements are constructed by the traits, dropped
    // ones released. False only when the growth to n fails.
    bool SetCount(u64 n) {
        if (n > m_capacity && !Grow(n - m_capacity))
            return false;
        for (u64 i = m_count; i < n; ++i)
            Traits::Construct(&m_items[i]);
        for (u64 i = n; i < m_count; ++i)
            Traits::Release(m_items[i]);
        m_count = n;
        return true;
    }

    // Stores the element at the end; false when the growth fails.
    bool Append(const T& item) {
        if (m_count == m_capacity && !Grow(0))
            return false;
        std::memcpy(static_cast<void*>(&m_items[m_count]), &item, sizeof(T));
        ++m_count;
        return true;
    }

    // Places the element at index (at most the count); the elements from
    // index on move up by one. False for a greater index or a failed growth.
    bool InsertAt(u64 index, const T& item) {
        if (index > m_count)
            return false;
        if (m_count == m_capacity && !Grow(0))
            return false;
        std::memmove(static_cast<void*>(&m_items[index + 1]), &m_items[index], (m_count - index) * sizeof(T));
        std::memcpy(static_cast<void*>(&m_items[index]), &item, sizeof(T));
        ++m_count;
        return true;
    }

    // Releases the element at index and closes the gap; false when index is
    // not below the count.
    bool RemoveAt(u64 index) {
        if (index >= m_count)
            return false;
        Traits::Release(m_items[index]);
        std::memmove(static_cast<void*>(&m_items[index]), &m_items[index + 1], (m_count - index - 1) * sizeof(T));
        --m_count;
        return true;
    }

    // Bisection for an element equal to key under cmp(element, key) (<0, 0,
    // >0), over the elements from index first on. The index of an equal
    // element, or -1 after storing the last index probed in *lastProbed (-1
    // when nothing was probed).
    template <typename Key, typename Compare>
    i64 BinarySearch(const Key& key, Compare cmp, i64* lastProbed = nullptr, u64 first = 0) const {
        i64 lo = static_cast<i64>(first);
        i64 hi = static_cast<i64>(m_count) - 1;
        i64 probe = -1;
        while (lo <= hi) {
            probe = lo + (hi - lo) / 2;
            int c = cmp(m_items[probe], key);
            if (c == 0)
                return probe;
            if (c < 0)
                lo = probe + 1;
            else
                hi = probe - 1;
        }
        if (lastProbed != nullptr)
            *lastProbed = probe;
        return -1;
    }

    // The index of the last element not above key under cmp(element, key)
    // in an array sorted by it (the range that holds key when elements are
    // range starts), or -1 when every element lies above key.
    template <typename Key, typename Compare> i64 FloorSearch(const Key& key, Compare cmp) const {
        i64 last = -1;
        i64 at = BinarySearch(key, cmp, &last);
        if (at >= 0)
            return at;
        if (last >= 0 && cmp(m_items[last], key) > 0)
            --last;
        return last;
    }

    // Inserts into an array kept sorted by cmp(a, b). Returns the index
    // used, or -1 when an equal element exists under GrowInsert::Refuse or
    // the growth fails.
    template <typename Compare> i64 SortedInsert(const T& item, GrowInsert policy, Compare cmp) {
        i64 last = -1;
        i64 found = BinarySearch(item, cmp, &last);
        u64 index;
        if (found >= 0) {
            switch (policy) {
            case GrowInsert::Refuse:
                return -1;
            case GrowInsert::Overwrite:
                Traits::Release(m_items[found]);
                std::memcpy(static_cast<void*>(&m_items[found]), &item, sizeof(T));
                return found;
            case GrowInsert::Before:
                index = static_cast<u64>(found);
                break;
            default:
                index = static_cast<u64>(found) + 1;
                break;
            }
        } else {
            index = last < 0 ? 0 : static_cast<u64>(last);
            if (last >= 0 && cmp(m_items[last], item) < 0)
                ++index;
        }
        return InsertAt(index, item) ? static_cast<i64>(index) : -1;
    }

    // Sorts in place by cmp(a, b); equal elements keep no particular order.
    template <typename Compare> void Sort(Compare cmp) { QuickSortArray(m_items, m_count, cmp); }

    T& operator[](u64 index) { return m_items[index]; }
    const T& operator[](u64 index) const { return m_items[index]; }
    T* Items() { return m_items; }
    const T* Items() const { return m_items; }
    u64 Count() const { return m_count; }
    u64 Capacity() const { return m_capacity; }
    u64 Step() const { return m_step; }

private:
    static constexpr u64 kMaxElements = ~0ull / sizeof(T) / 2;

    void ReleaseAll() {
        for (u64 i = 0; i < m_count; ++i)
            Traits::Release(m_items[i]);
        std::free(static_cast<void*>(m_items));
        m_items = nullptr;
        m_capacity = 0;
        m_count = 0;
    }

    u64 m_step = 1;
    u64 m_capacity = 0;
    u64 m_count = 0;
    T* m_items = nullptr;
};
