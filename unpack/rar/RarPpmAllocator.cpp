/*
 * Hands out 12-byte units from one heap by offset. Start gets the memory and Init lays it out;
 * both must come before any allocation. A request tries the free list of its size class, then the
 * gap between m_loUnit and m_hiUnit. AllocUnitsRare comes last: it glues free blocks, splits a
 * larger one, or takes space from the text area's end. A result of 0 means the heap is full.
 */
#include "unpack/rar/RarPpmAllocator.h"

#include <cstdlib>
#include <cstring>

namespace {

// Offset of the heap's first byte: offset 0 stays reserved for "none".
constexpr u32 kHeapBase = CRAR_PPMAllocator::kUnitSize;

}  // namespace

// Builds the size classes: 1 to 4 units, then 6 to 12 in steps of 2, 15 to 24 in steps of 3, and
// 28 to 128 in steps of 4. The reverse table gives the smallest class that fits, so 5 units use
// the class of 6.
CRAR_PPMAllocator::CRAR_PPMAllocator() {
    u32 i = 0, k = 1;
    for (; i < 4; i++, k += 1) m_indexToUnits[i] = u8(k);
    for (k++; i < 8; i++, k += 2) m_indexToUnits[i] = u8(k);
    for (k++; i < 12; i++, k += 3) m_indexToUnits[i] = u8(k);
    for (k++; i < kIndexCount; i++, k += 4) m_indexToUnits[i] = u8(k);
    for (i = 0, k = 0; k < 128; k++) {
        i += m_indexToUnits[i] < k + 1;
        m_unitsToIndex[k] = u8(i);
    }
}

CRAR_PPMAllocator::~CRAR_PPMAllocator() { Stop(); }

void CRAR_PPMAllocator::Stop() {
    free(m_heap);
    m_heap = nullptr;
    m_size = 0;
}

bool CRAR_PPMAllocator::Start(u32 sizeBytes) {
    // A heap of the same size is kept with its contents, so callers that need an empty one must
    // still call Init.
    if (m_heap != nullptr && m_size == sizeBytes) return true;
    Stop();
    // The units of sizeBytes, one more unit that gluing may look at past
    // the last block, and the reserved unit in front.
    u64 total = u64(sizeBytes / kUnitSize) * kUnitSize + 2 * kUnitSize + sizeBytes % kUnitSize;
    m_heap = static_cast<u8*>(calloc(size_t(total), 1));
    if (m_heap == nullptr) return false;
    m_size = sizeBytes;
    // This comes to sizeBytes + 12: for 100 bytes the total is 124 and the end is at 112.
    m_heapEnd = u32(total - kUnitSize);
    return true;
}

void CRAR_PPMAllocator::Init() {
    memset(m_freeList, 0, sizeof(m_freeList));
    m_text = kHeapBase;
    // About seven eighths become units, rounded down to whole ones, and the rest is text. For 1
    // MiB that is 917448 bytes of units and 131128 of text.
    u32 size2 = kUnitSize * (m_size / 8 / kUnitSize * 7);
    u32 size1 = m_size - size2;
    m_unitsStart = m_loUnit = kHeapBase + size1;
    m_hiUnit = m_loUnit + size2;
    m_glueCount = 0;
    // A zeroed unit past the end cannot carry the 0xFFFF stamp, so gluing stops there.
    memset(m_heap + m_heapEnd, 0, kUnitSize);
}

// The link to the next free block overwrites the first four bytes of the block, so its contents
// must be copied out before this call.
void CRAR_PPMAllocator::InsertNode(u32 block, u32 index) {
    *reinterpret_cast<u32*>(m_heap + block) = m_freeList[index];
    m_freeList[index] = block;
}

// The list must not be empty: a 0 taken as a block would be the reserved unit.
u32 CRAR_PPMAllocator::RemoveNode(u32 index) {
    u32 block = m_freeList[index];
    m_freeList[index] = *reinterpret_cast<u32*>(m_heap + block);
    return block;
}

// Keeps the front of the block and frees the tail, in two pieces if its size is no class. Cutting
// 12 units to 1 leaves 11, freed as 10 and 1. The second piece has at most 3 units, which is
// always a class.
void CRAR_PPMAllocator::SplitBlock(u32 block, u32 oldIndex, u32 newIndex) {
    u32 diff = m_indexToUnits[oldIndex] - m_indexToUnits[newIndex];
    u32 p = block + m_indexToUnits[newIndex] * kUnitSize;
    u32 i = m_unitsToIndex[diff - 1];
    if (m_indexToUnits[i] != diff) {
        InsertNode(p, --i);
        p += m_indexToUnits[i] * kUnitSize;
        diff -= m_indexToUnits[i];
    }
    InsertNode(p, m_unitsToIndex[diff - 1]);
}

void CRAR_PPMAllocator::GlueFreeBlocks() {
    // All free blocks go into one ring (head: the reserved unit at offset
    // 0), stamped 0xFFFF with their size; neighbours are merged, then the
    // merged blocks are cut back into the size classes.
    const u32 head = 0;
    // Spoils any old stamp at the start of the gap, so that a free block ending there is not
    // merged with unallocated space.
    if (m_loUnit != m_hiUnit) m_heap[m_loUnit] = 0;
    Next(head) = Prev(head) = head;
    for (u32 i = 0; i < kIndexCount; i++)
        while (m_freeList[i] != 0) {
            u32 p = RemoveNode(i);
            u32 after = Next(head);  // insert right after the head
            Next(p) = after;
            Prev(p) = head;
            Prev(after) = p;
            Next(head) = p;
            Stamp(p) = 0xFFFF;
            BlockUnits(p) = m_indexToUnits[i];
        }
    for (u32 p = Next(head); p != head; p = Next(p))
        for (;;) {
            u32 p1 = p + BlockUnits(p) * kUnitSize;
            // The sum has to fit the 16-bit size field, so merging stops before 0x10000 units.
            if (p1 >= m_heapEnd + 1 || Stamp(p1) != 0xFFFF || u32(BlockUnits(p)) + BlockUnits(p1) >= 0x10000) break;
            Next(Prev(p1)) = Next(p1);
            Prev(Next(p1)) = Prev(p1);
            BlockUnits(p) = u16(BlockUnits(p) + BlockUnits(p1));
        }
    u32 p;
    while ((p = Next(head)) != head) {
        Next(Prev(p)) = Next(p);
        Prev(Next(p)) = Prev(p);
        u32 size = BlockUnits(p);
        for (; size > 128; size -= 128, p += 128 * kUnitSize) InsertNode(p, kIndexCount - 1);
        u32 i = m_unitsToIndex[size - 1];
        // A size between classes is cut in two: 11 units become 10 and 1. The rest k is 1 to 3
        // units, for which k - 1 is the class index.
        if (m_indexToUnits[i] != size) {
            u32 k = size - m_indexToUnits[--i];
            InsertNode(p + (size - k) * kUnitSize, k - 1);
        }
        InsertNode(p, i);
    }
}

u32 CRAR_PPMAllocator::AllocUnitsRare(u32 index) {
    // Gluing is costly, so it is repeated only after 255 requests have found no larger free block.
    if (m_glueCount == 0) {
        m_glueCount = 255;
        GlueFreeBlocks();
        if (m_freeList[index] != 0) return RemoveNode(index);
    }
    u32 i = index;
    do {
        if (++i == kIndexCount) {
            m_glueCount--;
            u32 bytes = m_indexToUnits[index] * kUnitSize;
            // Strictly greater, so the units never close up fully on the text area.
            if (m_unitsStart - m_text > bytes) {
                m_unitsStart -= bytes;
                return m_unitsStart;
            }
            return 0;
        }
    } while (m_freeList[i] == 0);
    u32 block = RemoveNode(i);
    SplitBlock(block, i, index);
    return block;
}

u32 CRAR_PPMAllocator::AllocUnits(u32 units) {
    u32 index = m_unitsToIndex[units - 1];
    if (m_freeList[index] != 0) return RemoveNode(index);
    u32 block = m_loUnit;
    u32 bytes = m_indexToUnits[index] * kUnitSize;
    if (m_hiUnit - m_loUnit >= bytes) {
        m_loUnit += bytes;
        return block;
    }
    return AllocUnitsRare(index);
}

u32 CRAR_PPMAllocator::AllocContext() {
    // Contexts come from the top of the gap and arrays from its bottom. Both ends move by whole
    // units, so any gap has room for one.
    if (m_hiUnit != m_loUnit) return m_hiUnit -= kUnitSize;
    if (m_freeList[0] != 0) return RemoveNode(0);
    return AllocUnitsRare(0);
}

// Grows a block by one unit and moves it only when the class changes. On 0 the old block is still
// in use and untouched.
u32 CRAR_PPMAllocator::ExpandUnits(u32 old, u32 oldUnits) {
    u32 i0 = m_unitsToIndex[oldUnits - 1], i1 = m_unitsToIndex[oldUnits];
    if (i0 == i1) return old;
    u32 block = AllocUnits(oldUnits + 1);
    if (block != 0) {
        memcpy(m_heap + block, m_heap + old, oldUnits * kUnitSize);
        InsertNode(old, i0);
    }
    return block;
}

// Prefers moving to a free block of the exact class and otherwise splits in place, so the caller
// must store the returned offset.
u32 CRAR_PPMAllocator::ShrinkUnits(u32 old, u32 oldUnits, u32 newUnits) {
    u32 i0 = m_unitsToIndex[oldUnits - 1], i1 = m_unitsToIndex[newUnits - 1];
    if (i0 == i1) return old;
    if (m_freeList[i1] != 0) {
        u32 block = RemoveNode(i1);
        memcpy(m_heap + block, m_heap + old, newUnits * kUnitSize);
        InsertNode(old, i0);
        return block;
    }
    SplitBlock(old, i0, i1);
    return old;
}

void CRAR_PPMAllocator::FreeUnits(u32 block, u32 units) { InsertNode(block, m_unitsToIndex[units - 1]); }
