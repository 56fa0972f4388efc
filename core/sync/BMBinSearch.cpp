#include "core/sync/BMBinSearch.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    i64 window = start;

#if defined(__SSE2__)
    // Sixteen windows at a time: a window is a candidate when its first and
    // last bytes match the pattern's, and only candidates are compared whole.
    // On data where candidates keep failing (long runs of the pattern's end
    // bytes) the rest goes to the C library's linear-time search, so the
    // worst case stays linear.
    const __m128i first = _mm_set1_epi8(static_cast<char>(p[0]));
    const __m128i last = _mm_set1_epi8(static_cast<char>(p[m - 1]));
    i64 misses = 0;
    const i64 missBudget = 64 + (haystackLength - start) / 8;
    for (; window + 15 + m <= haystackLength; window += 16) {
        const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + window));
        const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + window + m - 1));
        u32 candidates = static_cast<u32>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, heads), _mm_cmpeq_epi8(last, tails))));
        while (candidates != 0) {
            const i64 at = window + __builtin_ctz(candidates);
            if (memcmp(h + at + 1, p + 1, static_cast<size_t>(m - 2)) == 0)
                return at;
            if (++misses > missBudget)
                goto rest;
            candidates &= candidates - 1;
        }
    }
rest:
#endif
    const void* hit = memmem(h + window, static_cast<size_t>(haystackLength - window), p, static_cast<size_t>(m));
    return hit != nullptr ? static_cast<const u8*>(hit) - h : -1;
}
