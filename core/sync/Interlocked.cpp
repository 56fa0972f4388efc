#include "core/sync/Interlocked.h"

// Sequentially consistent atomics compile to locked instructions (lock xadd,
// xchg, lock cmpxchg) on x86-64, which are full barriers.

namespace {

template <typename T>
T CompareExchange(volatile T* target, T value, T comparand) {
    // On failure the builtin writes the value it found into comparand, so
    // comparand holds the old value either way.
    __atomic_compare_exchange_n(target, &comparand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

} // namespace

extern "C" {

i32 ostalib_InterlockedIncrement(volatile i32* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }

i32 ostalib_InterlockedDecrement(volatile i32* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }

i32 ostalib_InterlockedExchangeAdd(volatile i32* target, i32 addend) {
    return __atomic_fetch_add(target, addend, __ATOMIC_SEQ_CST);
}

i32 ostalib_InterlockedExchange(volatile i32* target, i32 value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

i32 ostalib_InterlockedCompareExchange(volatile i32* target, i32 value, i32 comparand) {
    return CompareExchange(target, value, comparand);
}

i64 ostalib_InterlockedIncrement64(volatile i64* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }

i64 ostalib_InterlockedDecrement64(volatile i64* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }

i64 ostalib_InterlockedExchangeAdd64(volatile i64* target, i64 addend) {
    return __atomic_fetch_add(target, addend, __ATOMIC_SEQ_CST);
}

i64 ostalib_InterlockedExchange64(volatile i64* target, i64 value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

i64 ostalib_InterlockedCompareExchange64(volatile i64* target, i64 value, i64 comparand) {
    return CompareExchange(target, value, comparand);
}

} // extern "C"
