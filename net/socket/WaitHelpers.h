#pragma once
// Helpers of the socket waits: time-outs for epoll and select, and the bit
// arrays that stand for select's descriptor sets (sized kSelectSetBits, so
// callers keep descriptors below that).

#include <sys/time.h>

#include <climits>

#include "core/winport/WinTypes.h"

// INFINITE becomes -1 (no limit); larger values are capped at INT_MAX.
inline int ToEpollTimeout(u32 ms) {
    if (ms == INFINITE) return -1;
    return ms > static_cast<u32>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// Fills tv and returns it, or null (no limit) for INFINITE.
inline timeval* ToSelectTimeout(u32 ms, timeval* tv) {
    if (ms == INFINITE) return nullptr;
    tv->tv_sec = ms / 1000;
    tv->tv_usec = (ms % 1000) * 1000;
    return tv;
}

inline void SetSelectBit(u64* set, i32 fd) { set[fd / 64] |= 1ull << (fd % 64); }
inline void ClearSelectBit(u64* set, i32 fd) { set[fd / 64] &= ~(1ull << (fd % 64)); }
inline bool TestSelectBit(const u64* set, i32 fd) { return (set[fd / 64] >> (fd % 64)) & 1; }
