#pragma once
// BlockPool: idle memory blocks of one size kept for reuse. Download
// sessions take a relay ring and a memory spool per object, proxy sessions
// their relay buffers while they run, and give them back at their end; a
// kept block keeps its pages, where the C library returns freed blocks this
// large to the system and every new user then faults its pages in again. At
// most the pool's limit of blocks stays idle, so the memory it holds is
// bounded, and once a load has gone FreeAllIdle gives the idle blocks of
// every pool back (see IdleMemory.h). Used by many threads at once.

#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"

class BlockPool {
public:
    static constexpr u32 kMaxKeep = 256;

    // keep: how many idle blocks are kept at most (up to kMaxKeep).
    explicit BlockPool(u32 keep);
    // Frees the idle blocks; every block taken must have been given back.
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // A block of size bytes, owned by the caller until given back: an idle
    // one of that size, else a new one with its pages faulted in (see
    // FaultIn); null when there is no memory. Its contents are undefined.
    u8* Take(u32 size);
    // Takes back a block of size bytes from Take (null does nothing): kept
    // while fewer than the limit are idle and it has the size of the idle
    // blocks, else freed.
    void Give(u8* block, u32 size);
    // The number of idle blocks.
    u32 IdleCount();
    // Frees the idle blocks of this pool; blocks in use are not touched.
    void FreeIdle();
    // FreeIdle on every pool that exists now.
    static void FreeAllIdle();

private:
    // Writes one byte of every page of a new block. Callers receive from
    // sockets straight into their blocks, and a page fault inside a receive
    // holds that socket's lock while it waits for the address space, which
    // threads starting and heaps growing lock at the start of every load:
    // meanwhile the kernel cannot acknowledge the peer's data, and the peer
    // sends nothing more until its retransmission time-out (200 ms or
    // more). Faulted in here, the pages cost the same, without a socket.
    static void FaultIn(u8* block, u32 size);

    // Every pool is linked into one list from its construction to its
    // destruction, so that FreeAllIdle reaches it.
    BlockPool* m_nextPool = nullptr;
    BlockPool* m_previousPool = nullptr;

    FMutex m_lock;
    const u32 m_keep;
    u32 m_size = 0;     // the size of every idle block
    u32 m_count = 0;
    u8** m_idle;        // room for m_keep blocks
};
