#include "core/containers/CMyHeapLocal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr u64 kInUse = 1;
constexpr u64 kLast = 2;
constexpr u64 kFlagBits = 7;

inline u64 Size(const u64* h) { return *h & ~kFlagBits; }
inline bool InUse(const u64* h) { return (*h & kInUse) != 0; }
inline bool IsLast(const u64* h) { return (*h & kLast) != 0; }
inline u64* Following(u64* h) { return h + 1 + Size(h) / 8; }

inline u64* NextFree(const u64* h) {
    u64* next;
    memcpy(&next, h + 1, sizeof(next));
    return next;
}

inline void SetNextFree(u64* h, u64* next) { memcpy(h + 1, &next, sizeof(next)); }

inline u64 RoundUp8(u64 n) { return (n + 7) & ~u64(7); }

}  // namespace

CMyHeapLocal::CMyHeapLocal(u64 minChunkSize, u64 chunkStep)
    : m_chunkStep(chunkStep ? chunkStep : 1),
      m_minChunk(minChunkSize < 16 ? 16 : RoundUp8(minChunkSize)) {}

CMyHeapLocal::~CMyHeapLocal() { Reset(true); }

u64* CMyHeapLocal::HeaderOf(const void* block) {
    return const_cast<u64*>(static_cast<const u64*>(block)) - 1;
}

u64 CMyHeapLocal::PayloadSize(const void* block) { return Size(HeaderOf(block)); }

void CMyHeapLocal::Unlink(u64* header) {
    u64* prev = nullptr;
    u64* cur = m_freeList;
    while (cur && cur != header) {
        prev = cur;
        cur = NextFree(cur);
    }
    if (!cur) return;
    if (prev)
        SetNextFree(prev, NextFree(cur));
    else
        m_freeList = NextFree(cur);
}

// Before the first block that is not smaller, so the list stays sorted.
void CMyHeapLocal::InsertFree(u64* header) {
    u64 size = Size(header);
    u64* prev = nullptr;
    u64* cur = m_freeList;
    while (cur && Size(cur) < size) {
        prev = cur;
        cur = NextFree(cur);
    }
    SetNextFree(header, cur);
    if (prev)
        SetNextFree(prev, header);
    else
        m_freeList = header;
}

void CMyHeapLocal::MergeHeader(u64* header) {
    while (!IsLast(header)) {
        u64* next = Following(header);
        if (InUse(next)) break;
        Unlink(next);
        *header = (Size(header) + Size(next) + 8) | (*header & kInUse) | (*next & kLast);
    }
}

void CMyHeapLocal::MergeFree(void* block) {
    u64* header = HeaderOf(block);
    if (InUse(header)) {
        MergeHeader(header);
        return;
    }
    // A free block changes size: take it out so the list stays sorted.
    Unlink(header);
    MergeHeader(header);
    InsertFree(header);
}

// Cuts header's block to payload bytes when the surplus can hold a block of
// its own (16 bytes or more); the rest becomes a free block.
void CMyHeapLocal::SplitTail(u64* header, u64 payload) {
    u64 surplus = Size(header) - payload;
    if (surplus < 16) return;
    u64 last = *header & kLast;
    *header = payload | (*header & kInUse);
    u64* rest = Following(header);
    *rest = (surplus - 8) | last;
    MergeHeader(rest);
    InsertFree(rest);
}

// A new chunk for a payload of at least payload bytes, as one free block
// that is not yet on the free list. Null when the C heap fails.
u64* CMyHeapLocal::NewChunk(u64 payload) {
    u64 size = payload + 8 > m_minChunk ? RoundUp8(payload + 8) : m_minChunk;
    if (m_chunkCount == m_chunkCapacity) {
        // Grow by at least the step, and geometrically so that many chunks
        // never cost quadratic copying of the table.
        u64 grow = m_chunkCapacity > m_chunkStep ? m_chunkCapacity : m_chunkStep;
        u64 capacity = m_chunkCapacity + grow;
        if (capacity > SIZE_MAX / sizeof(Chunk)) return nullptr;
        Chunk* table = static_cast<Chunk*>(realloc(m_chunks, capacity * sizeof(Chunk)));
        if (!table) return nullptr;
        m_chunks = table;
        m_chunkCapacity = capacity;
    }
    u8* base = static_cast<u8*>(malloc(size));
    if (!base) return nullptr;
    m_chunks[m_chunkCount++] = Chunk{base, size};
    m_total += size;
    u64* header = reinterpret_cast<u64*>(base);
    *header = (size - 8) | kLast;
    return header;
}

void* CMyHeapLocal::Realloc(void* block, u64 size) {
    if (size > UINT64_MAX - 32) return nullptr;
    u64 payload = size == 0 ? 8 : RoundUp8(size);
    u64* old = block ? HeaderOf(block) : nullptr;
    if (old) {
        if (Size(old) == payload) return block;
        MergeHeader(old);
        if (Size(old) >= payload) {
            SplitTail(old, payload);
            return block;
        }
    }
    u64* chosen = m_freeList;
    while (chosen && Size(chosen) < payload) chosen = NextFree(chosen);
    if (chosen) {
        Unlink(chosen);
    } else {
        chosen = NewChunk(payload);
        if (!chosen) return nullptr;
    }
    *chosen |= kInUse;
    SplitTail(chosen, payload);
    if (old) {
        memcpy(chosen + 1, block, Size(old));
        Free(block);
    }
    return chosen + 1;
}

void CMyHeapLocal::Free(void* block) {
    if (!block || m_noFree) return;
    u64* header = HeaderOf(block);
    MergeHeader(header);
    *header &= ~kInUse;
    InsertFree(header);
}

void CMyHeapLocal::Reset(bool release) {
    m_freeList = nullptr;
    m_noFree = false;
    if (release) {
        for (u64 i = 0; i < m_chunkCount; i++) free(m_chunks[i].base);
        free(m_chunks);
        m_chunks = nullptr;
        m_chunkCount = 0;
        m_chunkCapacity = 0;
        m_total = 0;
        if (m_chunkStep == 0) m_chunkStep = 1;
        return;
    }
    for (u64 i = 0; i < m_chunkCount; i++) {
        u64* header = reinterpret_cast<u64*>(m_chunks[i].base);
        *header = (m_chunks[i].size - 8) | kLast;
        InsertFree(header);
    }
}

bool CMyHeapLocal::Owns(const void* block) const {
    if (!block) return false;
    auto target = reinterpret_cast<std::uintptr_t>(HeaderOf(block));
    for (u64 i = 0; i < m_chunkCount; i++) {
        auto base = reinterpret_cast<std::uintptr_t>(m_chunks[i].base);
        if (target < base || target >= base + m_chunks[i].size) continue;
        // Walk the chunk's blocks so that a pointer into the middle of a
        // payload is not taken for a block.
        for (u64* h = reinterpret_cast<u64*>(m_chunks[i].base);; h = Following(h)) {
            if (reinterpret_cast<std::uintptr_t>(h) == target) return InUse(h);
            if (IsLast(h)) break;
        }
        return false;
    }
    return false;
}

u64 CMyHeapLocal::CountFree() const {
    u64 n = 0;
    for (u64* h = m_freeList; h; h = NextFree(h)) n++;
    return n;
}
