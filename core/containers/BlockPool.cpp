#include "core/containers/BlockPool.h"

#include <unistd.h>

#include <cstdlib>

namespace {

// The list of every pool and its lock; never destroyed, since pools that
// live as long as the process may end after the static objects.
struct PoolList {
    FMutex lock;
    BlockPool* first = nullptr;
};

PoolList& Pools() {
    static PoolList* list = new PoolList;
    return *list;
}

}  // namespace

BlockPool::BlockPool(u32 keep) : m_keep(keep < kMaxKeep ? keep : kMaxKeep), m_idle(new u8*[m_keep != 0 ? m_keep : 1]) {
    PoolList& pools = Pools();
    pools.lock.Lock();
    m_nextPool = pools.first;
    if (m_nextPool != nullptr) m_nextPool->m_previousPool = this;
    pools.first = this;
    pools.lock.Unlock();
}

BlockPool::~BlockPool() {
    PoolList& pools = Pools();
    pools.lock.Lock();
    if (m_previousPool != nullptr) m_previousPool->m_nextPool = m_nextPool;
    else pools.first = m_nextPool;
    if (m_nextPool != nullptr) m_nextPool->m_previousPool = m_previousPool;
    pools.lock.Unlock();
    for (u32 i = 0; i < m_count; i++) free(m_idle[i]);
    delete[] m_idle;
}

u8* BlockPool::Take(u32 size) {
    u8* block = nullptr;
    m_lock.Lock();
    if (m_count != 0 && m_size == size) block = m_idle[--m_count];
    m_lock.Unlock();
    if (block != nullptr) return block;
    block = static_cast<u8*>(malloc(size));
    if (block != nullptr) FaultIn(block, size);
    return block;
}

void BlockPool::FaultIn(u8* block, u32 size) {
    static const u32 page = static_cast<u32>(sysconf(_SC_PAGESIZE));
    for (u32 at = 0; at < size; at += page) block[at] = 0;
    if (size != 0) block[size - 1] = 0;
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

void BlockPool::FreeIdle() {
    // Taken out under the lock, freed after it: the pool stays usable
    // meanwhile.
    u8* idle[kMaxKeep];
    m_lock.Lock();
    const u32 count = m_count;
    for (u32 i = 0; i < count; i++) idle[i] = m_idle[i];
    m_count = 0;
    m_lock.Unlock();
    for (u32 i = 0; i < count; i++) free(idle[i]);
}

void BlockPool::FreeAllIdle() {
    PoolList& pools = Pools();
    pools.lock.Lock();
    for (BlockPool* pool = pools.first; pool != nullptr; pool = pool->m_nextPool) pool->FreeIdle();
    pools.lock.Unlock();
}
