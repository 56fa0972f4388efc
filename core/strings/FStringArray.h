#pragma once
// FStringArray: a growable array of owned FStrings. The strings come from the
// calling thread's pool, so an array stays on the thread that filled it. The
// item block lives on the C heap (through g_stringHeap) and grows in steps
// of 16 items.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class FStringArray {
public:
    FStringArray() = default;
    // Deletes the strings and the item block.
    ~FStringArray();
    FStringArray(const FStringArray&) = delete;
    FStringArray& operator=(const FStringArray&) = delete;

    u32 Count() const { return m_count; }
    u32 Capacity() const { return m_capacity; }
    // The string at index i (i < Count()); owned by the array.
    FString& operator[](u32 i) { return *m_items[i]; }
    const FString& operator[](u32 i) const { return *m_items[i]; }

    // Appends a new string holding len bytes of data and returns it. Throws
    // FX_NoMem when the item block or the string cannot grow; the array is
    // then as before.
    FString& AddCopy(const void* data, u32 len);
    // Deletes the string at index i (i < Count()); the later ones move down.
    void RemoveAt(u32 i);
    // Deletes every string and the item block; count and capacity become 0.
    void RemoveAll();

private:
    // Makes room for one more item: capacity (count + 16) rounded down to a
    // multiple of 16, the new items zeroed. Throws FX_NoMem.
    void Grow();

    FString** m_items = nullptr;  // C heap; m_count owned strings
    u32 m_count = 0;
    u32 m_capacity = 0;  // in items
};

// Empties items, then appends one new string for each piece of text between
// separator bytes and returns the count: "a,,b," gives "a", "" and "b"; an
// empty text gives no piece; ",a" gives "" and "a". Throws FX_NoMem; the
// pieces appended so far then stay in items.
u32 FStringSplit(const FString& text, u8 separator, FStringArray& items);
