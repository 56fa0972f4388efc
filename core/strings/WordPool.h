#pragma once
// The per-thread string pool: a fixed 64 KiB arena from which the FString
// buffers of one thread are served without any lock. Requests that do not fit
// go to the C heap; every pointer outside the arena is later resized with
// realloc and released with free, so callers never need to know where a block
// came from.
//
// The arena is tiled by blocks without gaps: one header word (bit 31 in use,
// bits 0-30 payload size in words) followed by the payload. A fresh pool is
// one free block with header 0x3fff. Impossible headers, a block that cannot
// be found, a double release or a negative in-use count mean the memory is
// corrupt: the pool then stops the process at once (fatal stop).
//
// A pool is used by one thread only: only the thread on which it is installed
// may allocate from it or release into it.

#include "core/winport/WinTypes.h"

class WordPool {
public:
    static constexpr u32 kArenaWords = 16384;
    static constexpr u32 kArenaBytes = kArenaWords * 4;
    static constexpr u32 kInUse = 0x80000000u;
    static constexpr u32 kSizeMask = 0x7FFFFFFFu;

    // One free block over the whole arena, 0 words in use.
    WordPool() { Reset(); }
    // Nothing to do: the arena is part of the object.
    ~WordPool() = default;
    WordPool(const WordPool&) = delete;
    WordPool& operator=(const WordPool&) = delete;

    // Returns a block of at least size bytes holding the old block's content
    // (as much as fits). A block outside the arena is resized with realloc.
    // May return a pointer outside the arena (C heap) when the arena has no
    // room. Returns null only when the C heap fails (the old block is then
    // untouched and still owned by the caller) or when size is 0 (the old
    // block is then released).
    void* Realloc(void* block, u64 size);
    // Returns a block to the arena, or to the C heap when it lies outside the
    // arena; null is ignored.
    void Free(void* block);
    // Stops the process when the header after the block is damaged (text was
    // written over it). Null, pointers outside the arena and the arena's last
    // block are not checked.
    void Check(const void* block) const;
    // The whole arena becomes one free block; only for a pool whose strings
    // are all gone.
    void Reset();

    // True when p lies inside the arena.
    bool Contains(const void* p) const;
    // Sum of the payload sizes of all blocks in use, in words.
    i32 WordsInUse() const { return m_wordsInUse; }
    // The header word of a block handed out by this pool (tests, checks).
    u32 HeaderOf(const void* block) const;
    // The header of the arena's first block (a fresh pool: 0x3fff).
    u32 FirstHeader() const { return m_arena[0]; }

private:
    u32 IndexOf(const void* block) const;
    // Walks from the start to the block whose successor's payload starts at
    // index (header at index - 1); stops the process when it is not found.
    u32 FindPrevHeader(u32 headerIdx) const;
    // First-fit search and take; returns the payload index or 0 when nothing
    // fits.
    u32 TakeFirstFit(u32 words);
    void* ResizeInArena(void* block, u64 size);

    // The count first: a pool whose strings are few then touches one page.
    i32 m_wordsInUse;
    u32 m_arena[kArenaWords];
};

// The calling thread's pool, null when it has none.
WordPool* GetThreadStringPool();
// The calling thread's pool; creates one on the heap and installs it when the
// thread has none. It lives until DestroyThreadStringPool or the process end.
// Null only when the pool itself cannot be allocated.
WordPool* GetOrCreateThreadStringPool();
// Stores the thread's current pool pointer in *saved and installs pool (which
// may be null). The pointer does not own the pool.
void SetThreadStringPool(WordPool** saved, WordPool* pool);
// Reinstalls a pointer saved by SetThreadStringPool.
void RestoreThreadStringPool(WordPool* saved);
// When the thread has a pool: resets it, deletes it (it must have been
// created on the heap, as GetOrCreateThreadStringPool does) and clears the
// thread's pointer.
void DestroyThreadStringPool();

// Installs pool (may be null) as the calling thread's pool for the scope and
// reinstalls the previous one at its end.
class ScopedThreadStringPool {
public:
    explicit ScopedThreadStringPool(WordPool* pool) { SetThreadStringPool(&m_saved, pool); }
    ~ScopedThreadStringPool() { RestoreThreadStringPool(m_saved); }
    ScopedThreadStringPool(const ScopedThreadStringPool&) = delete;
    ScopedThreadStringPool& operator=(const ScopedThreadStringPool&) = delete;

private:
    WordPool* m_saved = nullptr;
};
