#pragma once
// Interlocked operations: atomic read-modify-write on 32- and 64-bit words,
// each a full barrier (a locked instruction on x86-64).
//
// The routines carry the names under which the filter library exports them
// (ostalib_...); the library's own code calls them through the Windows names
// below, which forward to the routines.

#include "core/winport/WinTypes.h"

extern "C" {
// Atomic add 1 / subtract 1; the new value.
i32 ostalib_InterlockedIncrement(volatile i32* target);
i32 ostalib_InterlockedDecrement(volatile i32* target);
// Atomic add; the old value.
i32 ostalib_InterlockedExchangeAdd(volatile i32* target, i32 addend);
// Atomic exchange; the old value.
i32 ostalib_InterlockedExchange(volatile i32* target, i32 value);
// Stores value only when the current value equals comparand; the old value.
i32 ostalib_InterlockedCompareExchange(volatile i32* target, i32 value, i32 comparand);

i64 ostalib_InterlockedIncrement64(volatile i64* target);
i64 ostalib_InterlockedDecrement64(volatile i64* target);
i64 ostalib_InterlockedExchangeAdd64(volatile i64* target, i64 addend);
// The pointer-sized exchange and compare-and-swap; the old word.
i64 ostalib_InterlockedExchange64(volatile i64* target, i64 value);
i64 ostalib_InterlockedCompareExchange64(volatile i64* target, i64 value, i64 comparand);
}

namespace InterlockedDetail {
// A pointer-sized word seen as i64 without breaking the aliasing rules.
using PointerWord = i64 __attribute__((may_alias));
static_assert(sizeof(void*) == sizeof(i64), "pointer-sized words are 64 bits");

inline volatile i64* AsWord(void* volatile* target) {
    return reinterpret_cast<volatile PointerWord*>(target);
}
} // namespace InterlockedDetail

inline i32 InterlockedIncrement(volatile i32* target) { return ostalib_InterlockedIncrement(target); }
inline i32 InterlockedDecrement(volatile i32* target) { return ostalib_InterlockedDecrement(target); }
inline i32 InterlockedExchangeAdd(volatile i32* target, i32 addend) {
    return ostalib_InterlockedExchangeAdd(target, addend);
}
inline i32 InterlockedExchange(volatile i32* target, i32 value) {
    return ostalib_InterlockedExchange(target, value);
}
inline i32 InterlockedCompareExchange(volatile i32* target, i32 value, i32 comparand) {
    return ostalib_InterlockedCompareExchange(target, value, comparand);
}

inline i64 InterlockedIncrement64(volatile i64* target) { return ostalib_InterlockedIncrement64(target); }
inline i64 InterlockedDecrement64(volatile i64* target) { return ostalib_InterlockedDecrement64(target); }
inline i64 InterlockedExchangeAdd64(volatile i64* target, i64 addend) {
    return ostalib_InterlockedExchangeAdd64(target, addend);
}

// Atomic exchange of a pointer; the old pointer.
inline void* InterlockedExchangePointer(void* volatile* target, void* value) {
    return reinterpret_cast<void*>(
        ostalib_InterlockedExchange64(InterlockedDetail::AsWord(target), reinterpret_cast<i64>(value)));
}

// Stores value only when the current pointer equals comparand; the old pointer.
inline void* InterlockedCompareExchangePointer(void* volatile* target, void* value, void* comparand) {
    return reinterpret_cast<void*>(ostalib_InterlockedCompareExchange64(
        InterlockedDetail::AsWord(target), reinterpret_cast<i64>(value), reinterpret_cast<i64>(comparand)));
}
