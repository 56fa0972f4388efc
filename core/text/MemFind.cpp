/*
 * Finds a byte pattern in a block and returns a pointer to it, or null. When the product of both
 * lengths is large, patterns of two or more bytes go to BMBinSearch; the rest are scanned
 * directly.
 */
#include "core/text/ByteSearch.h"

#include "core/sync/BMBinSearch.h"

const u8* MemFind(const void* data, u64 dataLength, const void* pattern, u64 patternLength) {
    if (patternLength == 0 || patternLength > dataLength) return nullptr;
    const u8* d = static_cast<const u8*>(data);
    const u8* p = static_cast<const u8*>(pattern);
    // The product cannot overflow here: patternLength <= dataLength, and a
    // dataLength above 2^32 alone makes the product exceed the limit.
    bool large = dataLength > 0xFFFFFFFFull || dataLength * patternLength > kMemFindNaiveLimit;
    if (patternLength > 1 && large) {
        i64 at =
            BMBinSearch(0, d, static_cast<i64>(dataLength), p, static_cast<i64>(patternLength));
        return at >= 0 ? d + at : nullptr;
    }
    const u8 first = p[0];
    // The length check above keeps this subtraction from wrapping. Lengths 10 and 3 give starts 0
    // to 7.
    for (u64 i = 0; i <= dataLength - patternLength; i++) {
        if (d[i] != first) continue;
        u64 j = 1;
        while (j < patternLength && d[i + j] == p[j])
            j++;
        if (j == patternLength) return d + i;
    }
    return nullptr;
}
