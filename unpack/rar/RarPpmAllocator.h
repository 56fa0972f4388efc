#pragma once
// CRAR_PPMAllocator: the model memory of RAR's PPMd blocks. One heap holds
// the text area (growing up from the start) and the units area of 12-byte
// units (contexts from the top, state arrays from below), with 38 free
// lists of size classes. Blocks are addressed by 32-bit offsets into the
// heap; offset 0 is never a block and stands for "none".
//
// The allocation order, block splitting and gluing follow the archiver's
// model exactly: when memory runs out is part of the compressed format.

#include "core/winport/WinTypes.h"

// One state of a context: a symbol, its frequency and its successor.
#pragma pack(push, 1)
struct RarPpmState {
    u8 symbol;
    u8 freq;
    u32 successor;
};
// A context: the state count; either the summary frequency and the state
// array (2 and more states) or the one state in place; the shorter suffix.
struct RarPpmContext {
    u16 numStats;
    u16 summFreq;
    u32 stats;
    u32 suffix;
};
#pragma pack(pop)
static_assert(sizeof(RarPpmState) == 6 && sizeof(RarPpmContext) == 12);

class CRAR_PPMAllocator {
public:
    static constexpr u32 kUnitSize = 12;
    static constexpr u32 kIndexCount = 38;

    CRAR_PPMAllocator();
    ~CRAR_PPMAllocator();
    CRAR_PPMAllocator(const CRAR_PPMAllocator&) = delete;
    CRAR_PPMAllocator& operator=(const CRAR_PPMAllocator&) = delete;

    // Makes a heap of sizeBytes (kept when the size is unchanged). False
    // when the memory cannot be had.
    bool Start(u32 sizeBytes);
    void Stop();
    u32 AllocatedSize() const { return m_size; }
    // Empties the heap: text area at the start, all units free.
    void Init();

    u32 AllocContext();
    u32 AllocUnits(u32 units);
    u32 ExpandUnits(u32 old, u32 oldUnits);
    u32 ShrinkUnits(u32 old, u32 oldUnits, u32 newUnits);
    void FreeUnits(u32 block, u32 units);

    u8* Base() const { return m_heap; }
    u32 HeapEnd() const { return m_heapEnd; }
    u32 UnitsStart() const { return m_unitsStart; }
    u32 m_text = 0;  // next free byte of the text area

private:
    u16& Stamp(u32 block) { return *reinterpret_cast<u16*>(m_heap + block); }
    u16& BlockUnits(u32 block) { return *reinterpret_cast<u16*>(m_heap + block + 2); }
    u32& Next(u32 block) { return *reinterpret_cast<u32*>(m_heap + block + 4); }
    u32& Prev(u32 block) { return *reinterpret_cast<u32*>(m_heap + block + 8); }
    void InsertNode(u32 block, u32 index);
    u32 RemoveNode(u32 index);
    void SplitBlock(u32 block, u32 oldIndex, u32 newIndex);
    void GlueFreeBlocks();
    u32 AllocUnitsRare(u32 index);

    u8* m_heap = nullptr;
    u32 m_size = 0;     // bytes the archive asked for
    u32 m_heapEnd = 0;  // offset of the end of the units area
    u32 m_unitsStart = 0;
    u32 m_loUnit = 0;
    u32 m_hiUnit = 0;
    u32 m_glueCount = 0;
    u32 m_freeList[kIndexCount] = {};
    u8 m_indexToUnits[kIndexCount];
    u8 m_unitsToIndex[128];
};
