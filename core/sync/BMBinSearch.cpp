#include "core/sync/BMBinSearch.h"

extern "C" i64 BMBinSearch(i64 start, const void* haystack, i64 haystackLength, const void* pattern,
                           i64 patternLength) {
    if (patternLength < 2)
        return -2;
    if (haystack == nullptr || pattern == nullptr || start < 0 || haystackLength < patternLength ||
        start > haystackLength - patternLength)
        return -1;

    const u8* h = static_cast<const u8*>(haystack);
    const u8* p = static_cast<const u8*>(pattern);
    const i64 m = patternLength;

    // For every byte value: the distance from the pattern's end of its last
    // occurrence before the final byte; m when it does not occur there.
    i64 skip[256];
    for (i64& s : skip)
        s = m;
    for (i64 i = 0; i < m - 1; ++i)
        skip[p[i]] = m - 1 - i;

    const i64 lastWindow = haystackLength - m;
    i64 window = start;
    while (window <= lastWindow) {
        i64 j = m - 1;
        while (j >= 0 && h[window + j] == p[j])
            --j;
        if (j < 0)
            return window;
        i64 distance = skip[h[window + j]];
        if (distance == m) {
            // The mismatched byte occurs nowhere before the pattern's end:
            // no occurrence can cover it, so move just past it.
            window += j + 1;
        } else {
            // Line up the byte's last occurrence with the mismatch.
            i64 shift = distance - (m - 1 - j);
            window += shift < 1 ? 1 : shift;
        }
    }
    return -1;
}
