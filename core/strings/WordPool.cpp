#include "core/strings/WordPool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/strings/StringHeap.h"
#include "core/sync/FatalStop.h"

namespace {

// The thread's current pool. The pointer owns nothing, except the pool that
// GetOrCreateThreadStringPool made (DestroyThreadStringPool deletes it).
thread_local WordPool* t_pool = nullptr;

constexpr u32 kMaxPayload = WordPool::kArenaWords - 1;

inline bool IsFree(u32 header) { return (header & WordPool::kInUse) == 0; }
inline u32 PayloadOf(u32 header) { return header & WordPool::kSizeMask; }

}  // namespace

void WordPool::Reset() {
    m_arena[0] = kMaxPayload;  // 0x3fff
    m_wordsInUse = 0;
}

bool WordPool::Contains(const void* p) const {
    const u8* b = reinterpret_cast<const u8*>(m_arena);
    const u8* q = static_cast<const u8*>(p);
    return q >= b && q < b + kArenaBytes;
}

u32 WordPool::IndexOf(const void* block) const {
    uintptr_t off = static_cast<const u8*>(block) - reinterpret_cast<const u8*>(m_arena);
    // A pointer that is not a payload start cannot be one of our blocks.
    if (off % 4 != 0 || off == 0) FatalStop("string pool: pointer is not a block");
    return static_cast<u32>(off / 4);
}

u32 WordPool::HeaderOf(const void* block) const { return m_arena[IndexOf(block) - 1]; }

u32 WordPool::FindPrevHeader(u32 headerIdx) const {
    u32 h = 0;
    for (;;) {
        u32 next = h + 1 + PayloadOf(m_arena[h]);
        if (next == headerIdx) return h;
        if (next > headerIdx || next >= kArenaWords) FatalStop("string pool: block not found");
        h = next;
    }
}

u32 WordPool::TakeFirstFit(u32 words) {
    for (u32 h = 0; h < kArenaWords;) {
        u32 size = PayloadOf(m_arena[h]);
        if (h + 1 + size > kArenaWords) FatalStop("string pool: damaged block header");
        if (IsFree(m_arena[h]) && size >= words) {
            if (size <= words + 1) {
                words = size;  // a one-word rest could only hold an empty header
            } else {
                m_arena[h + 1 + words] = size - words - 1;
            }
            m_arena[h] = words | kInUse;
            m_wordsInUse += static_cast<i32>(words);
            return h + 1;
        }
        h += 1 + size;
    }
    return 0;
}

void* WordPool::Realloc(void* block, u64 size) {
    if (block && !Contains(block)) {
        if (size == 0) {
            std::free(block);
            return nullptr;
        }
        return g_stringHeap.Realloc(block, size);
    }
    if (size == 0) {
        Free(block);
        return nullptr;
    }
    u64 words64 = (size + 3) / 4;
    if (!block) {
        if (words64 <= kMaxPayload) {
            u32 idx = TakeFirstFit(static_cast<u32>(words64));
            if (idx) return m_arena + idx;
        }
        return g_stringHeap.Malloc(size);
    }
    return ResizeInArena(block, size);
}

void* WordPool::ResizeInArena(void* block, u64 size) {
    u32 idx = IndexOf(block);
    u32 h = idx - 1;
    u32 header = m_arena[h];
    u32 cur = PayloadOf(header);
    if (IsFree(header) || idx + cur > kArenaWords) FatalStop("string pool: damaged block header");
    u64 words64 = (size + 3) / 4;
    u32 next = idx + cur;

    if (words64 == cur) return block;

    if (words64 < cur) {
        u32 words = static_cast<u32>(words64);
        if (next < kArenaWords && IsFree(m_arena[next])) {
            m_arena[idx + words] = cur - words + PayloadOf(m_arena[next]);
        } else if (cur == words + 1) {
            return block;
        } else {
            m_arena[idx + words] = cur - words - 1;
        }
        m_arena[h] = words | kInUse;
        m_wordsInUse -= static_cast<i32>(cur - words);
        return block;
    }

    if (words64 <= kMaxPayload) {
        u32 words = static_cast<u32>(words64);
        // Grow in place into a free successor.
        if (next < kArenaWords && IsFree(m_arena[next]) &&
            cur + PayloadOf(m_arena[next]) + 1 >= words) {
            u32 total = cur + 1 + PayloadOf(m_arena[next]);
            u32 rest = total - words;
            u32 taken = words;
            if (rest >= 2) {
                m_arena[idx + words] = rest - 1;
            } else {
                taken = total;  // a one-word rest is absorbed
            }
            m_arena[h] = taken | kInUse;
            m_wordsInUse += static_cast<i32>(taken - cur);
            return block;
        }

        // Move. The block is released first so that the search may reuse its
        // space together with free neighbours. Releasing only rewrites this
        // block's header and its predecessor's, and the search below does not
        // write at all, so both can be put back if no memory is found.
        u32 prev = h ? FindPrevHeader(h) : 0;
        u32 savedPrev = m_arena[prev];
        i32 savedInUse = m_wordsInUse;
        Free(block);
        for (u32 f = 0; f < kArenaWords;) {
            u32 fsize = PayloadOf(m_arena[f]);
            if (f + 1 + fsize > kArenaWords) FatalStop("string pool: damaged block header");
            if (IsFree(m_arena[f]) && fsize >= words) {
                // Move first: the free header that splitting writes may lie
                // inside the old payload.
                std::memmove(m_arena + f + 1, m_arena + idx, static_cast<size_t>(cur) * 4);
                u32 got = TakeFirstFit(words);
                if (got != f + 1) FatalStop("string pool: first-fit mismatch");
                return m_arena + got;
            }
            f += 1 + fsize;
        }
        void* heap = g_stringHeap.Malloc(size);
        if (heap) {
            std::memcpy(heap, m_arena + idx, static_cast<size_t>(cur) * 4);
            return heap;
        }
        m_arena[prev] = savedPrev;
        m_arena[h] = header;
        m_wordsInUse = savedInUse;
        return nullptr;
    }

    // Too large for the arena: copy to the C heap, then release the block.
    void* heap = g_stringHeap.Malloc(size);
    if (!heap) return nullptr;
    std::memcpy(heap, block, static_cast<size_t>(cur) * 4);
    Free(block);
    return heap;
}

void WordPool::Free(void* block) {
    if (!block) return;
    if (!Contains(block)) {
        std::free(block);
        return;
    }
    u32 idx = IndexOf(block);
    u32 h = idx - 1;
    u32 header = m_arena[h];
    u32 cur = PayloadOf(header);
    if (idx + cur > kArenaWords) FatalStop("string pool: damaged block header");
    u32 merged = h;
    if (h == 0) {
        if (IsFree(header)) FatalStop("string pool: double release");
        m_arena[h] = cur;
    } else {
        u32 prev = FindPrevHeader(h);
        if (IsFree(header)) FatalStop("string pool: double release");
        m_arena[h] = cur;
        if (IsFree(m_arena[prev])) {
            m_arena[prev] += cur + 1;
            merged = prev;
        }
    }
    m_wordsInUse -= static_cast<i32>(cur);
    if (m_wordsInUse < 0) FatalStop("string pool: negative use count");

    u32 next = merged + 1 + m_arena[merged];
    if (next < kArenaWords && IsFree(m_arena[next])) m_arena[merged] += PayloadOf(m_arena[next]) + 1;
    if (merged + 1 + m_arena[merged] > kArenaWords) FatalStop("string pool: damaged block header");
}

void WordPool::Check(const void* block) const {
    if (!block || !Contains(block)) return;
    u32 idx = IndexOf(block);
    u32 next = idx + PayloadOf(m_arena[idx - 1]);
    if (next >= kArenaWords) return;  // the last block has no header after it
    // A free header never exceeds the arena and an in-use one has bit 31 set;
    // bytes written over the header show as a large positive value.
    if (static_cast<i32>(m_arena[next]) > static_cast<i32>(kMaxPayload) ||
        next + 1 + PayloadOf(m_arena[next]) > kArenaWords)
        FatalStop("string pool: damaged header after a string buffer");
}

WordPool* GetThreadStringPool() { return t_pool; }

WordPool* GetOrCreateThreadStringPool() {
    if (!t_pool) {
        t_pool = new (std::nothrow) WordPool;
        if (!t_pool) return nullptr;
    }
    return t_pool;
}

void SetThreadStringPool(WordPool** saved, WordPool* pool) {
    *saved = t_pool;
    t_pool = pool;
}

void RestoreThreadStringPool(WordPool* saved) { t_pool = saved; }

void DestroyThreadStringPool() {
    if (!t_pool) return;
    t_pool->Reset();
    delete t_pool;
    t_pool = nullptr;
}
