#pragma once
// Block allocator that carves requests out of chunks taken from the C heap
// and can drop all of them at once. Meant for code that fills a structure
// with many small pieces and throws it away as a whole. Not locked.
//
// A block is one u64 header followed by its payload. Header bits 3-63 hold
// the payload size (a multiple of 8), bit 0 marks a block in use, bit 1 the
// last block of its chunk. Blocks tile a chunk; a free block keeps the
// free-list link in its first payload word. The free list is sorted by size,
// smallest first, which makes the first fit the best fit.

#include "core/containers/CMyHeapBase.h"

class CMyHeapLocal : public CMyHeapBase {
public:
    static constexpr u64 kDefaultMinChunk = 64 * 1024;
    static constexpr u64 kDefaultChunkStep = 16;

    // minChunkSize: no chunk is taken smaller (rounded up to 8, at least 16);
    // chunkStep: records the chunk table grows by at least (at least 1).
    explicit CMyHeapLocal(u64 minChunkSize = kDefaultMinChunk, u64 chunkStep = kDefaultChunkStep);
    ~CMyHeapLocal() override;
    CMyHeapLocal(const CMyHeapLocal&) = delete;
    CMyHeapLocal& operator=(const CMyHeapLocal&) = delete;

    // A block of at least size bytes (8 for size 0) holding the old
    // content of block, or null when the C heap fails (block then untouched).
    // Block must come from this heap.
    void* Realloc(void* block, u64 size) override;
    // Returns block to the free list after merging it with the free blocks
    // that follow it; nothing for null or in no-free mode.
    void Free(void* block) override;

    // Forgets every allocation. release: frees all chunks and the chunk
    // table; otherwise every chunk becomes one free block again, reused
    // without calling the C heap. Clears no-free mode.
    void Reset(bool release);
    // True when block is a block of one of this heap's chunks and in use.
    bool Owns(const void* block) const;
    // Number of blocks on the free list.
    u64 CountFree() const;
    // Merges block with the free blocks that directly follow it in its chunk.
    void MergeFree(void* block);

    // No-free mode turns the heap into an arena: Free does nothing and only
    // Reset returns memory.
    void SetNoFreeMode(bool on) { m_noFree = on; }
    bool GetNoFreeMode() const { return m_noFree; }
    // Bytes taken from the C heap, and chunks holding them.
    u64 GetTotal() const { return m_total; }
    u64 GetChunkCount() const { return m_chunkCount; }
    // Payload bytes of a block returned by Realloc.
    static u64 PayloadSize(const void* block);

private:
    struct Chunk {
        u8* base;
        u64 size;
    };

    static u64* HeaderOf(const void* block);
    void Unlink(u64* header);
    void InsertFree(u64* header);
    void MergeHeader(u64* header);
    void SplitTail(u64* header, u64 payload);
    u64* NewChunk(u64 payload);

    u64 m_chunkStep;
    u64 m_chunkCapacity = 0;
    u64 m_chunkCount = 0;
    Chunk* m_chunks = nullptr;
    u64* m_freeList = nullptr;  // header of the smallest free block
    u64 m_minChunk;
    u64 m_total = 0;
    bool m_noFree = false;
};
