#pragma once
// A fixed ring of the last n non-zero 32-bit identifiers, with a membership
// test and a copy in a file. The slots are allocated once and never grow.
//
// Add may be called from several threads at once: each caller takes its own
// slot with an atomic step of the next index. Contains reads without a lock
// and may miss a value that is being written at that moment.
//
// File format: the slot values in slot order, 4 bytes each, little-endian,
// no header.

#include "core/winport/WinTypes.h"

class CIdRing {
public:
    // Allocates and zeroes slotCount slots; next index 0. When the slots
    // cannot be allocated the ring has 0 slots (GetSlotCount) and stores
    // nothing.
    explicit CIdRing(u32 slotCount);
    // Frees the slots.
    ~CIdRing();

    CIdRing(const CIdRing&) = delete;
    CIdRing& operator=(const CIdRing&) = delete;

    // 0 is ignored. Otherwise the value goes into the slot at the next index,
    // which advances by one and wraps to the first slot after the last.
    void Add(u32 value);
    // True when value is not 0 and some slot holds it.
    bool Contains(u32 value) const;
    // Zeroes every slot; the next index stays.
    void Clear();

    // Reads min(slot count, file size / 4) values into the first slots.
    // Returns the number of values read; 0 when the file is missing or
    // cannot be read.
    u32 Load(const char* path);
    // Slot count 0: deletes the file and returns 0. Otherwise writes every
    // slot to a temporary file beside path, flushes it to disk and renames
    // it over path, so a crash leaves the old file or the new one, never half
    // of one. Returns the number of values written, 0 on failure (the old
    // file is then untouched).
    u32 Save(const char* path) const;

    u32 GetSlotCount() const { return m_slotCount; }
    // The value in slot i (i < GetSlotCount()).
    u32 GetSlot(u32 i) const { return __atomic_load_n(&m_values[i], __ATOMIC_RELAXED); }

private:
    u32* m_values = nullptr;
    u32 m_slotCount = 0;
    u32 m_nextIndex = 0;
};
