#include "core/containers/BlockPool.h"

#include <cstdlib>

BlockPool::BlockPool(u32 keep) : m_keep(keep < kMaxKeep ? keep : kMaxKeep), m_idle(new u8*[m_keep != 0 ? m_keep : 1]) {}

BlockPool::~BlockPool() {
    for (u32 i = 0; i < m_count; i++) free(m_idle[i]);
    delete[] m_idle;
}

u8* BlockPool::Take(u32 size) {
    u8* block = nullptr;
    m_lock.Lock();
    if (m_count != 0 && m_size == size) block = m_idle[--m_count];
    m_lock.Unlock();
    return block != nullptr ? block : static_cast<u8*>(malloc(size));
}

void BlockPool::Give(u8* block, u32 size) {
    if (block == nullptr) return;
    m_lock.Lock();
    // Idle blocks all have one size: a block of another size (the ring's
    // size changed) is kept only when none is idle, else freed.
    if (m_count == 0) m_size = size;
    const bool kept = m_size == size && m_count < m_keep;
    if (kept) m_idle[m_count++] = block;
    m_lock.Unlock();
    if (!kept) free(block);
}

u32 BlockPool::IdleCount() {
    m_lock.Lock();
    const u32 count = m_count;
    m_lock.Unlock();
    return count;
}
