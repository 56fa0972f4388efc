/*
 * Searches a buffer backwards for a pattern, swaps memory areas and finds the lowest set bit.
 */
#include "core/text/ByteSearch.h"

#include <cstring>

const u8* MemFindLast(const void* data, u64 dataLength, const void* pattern, u64 patternLength) {
    if (patternLength == 0 || patternLength > dataLength) return nullptr;
    const u8* d = static_cast<const u8*>(data);
    // i is tested before it is decremented, so offset 0 is still tried: lengths 5 and 2 try
    // offsets 3 down to 0.
    for (u64 i = dataLength - patternLength + 1; i-- > 0;) {
        if (memcmp(d + i, pattern, patternLength) == 0) return d + i;
    }
    return nullptr;
}

void MemSwap(void* a, void* b, u64 length) {
    u8* pa = static_cast<u8*>(a);
    u8* pb = static_cast<u8*>(b);
    u64 i = 0;
    for (; i + 8 <= length; i += 8) {
        // Going through memcpy lets both areas start at unaligned addresses.
        u64 wa, wb;
        memcpy(&wa, pa + i, 8);
        memcpy(&wb, pb + i, 8);
        memcpy(pa + i, &wb, 8);
        memcpy(pb + i, &wa, 8);
    }
    for (; i < length; i++) {
        u8 t = pa[i];
        pa[i] = pb[i];
        pb[i] = t;
    }
}

u32 LowestSetBit(u32 value) {
    // __builtin_ctz is undefined for 0.
    return value ? static_cast<u32>(__builtin_ctz(value)) : 0;
}
