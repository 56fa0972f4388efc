#include "platform/zorvekq7/Q7PairSkip.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

inline bool InPairs(const u64* pairs, const u8* at) {
    const u32 key = static_cast<u32>(at[0]) << 8 | at[1];
    return (pairs[key >> 6] >> (key & 63)) & 1;
}

// The first set bit of hits (lanes from position i) whose pair is in the
// bitmap, or -1.
inline i64 Confirm(u64 hits, const u64* pairs, const u8* data, u64 i) {
    for (; hits; hits &= hits - 1) {
        const u64 at = i + static_cast<u64>(__builtin_ctzll(hits));
        if (InPairs(pairs, data + at)) return static_cast<i64>(at);
    }
    return -1;
}

} // namespace

bool Q7CpuHasSsse3() { return __builtin_cpu_supports("ssse3"); }
bool Q7CpuHasAvx2() { return __builtin_cpu_supports("avx2"); }

__attribute__((target("ssse3"))) u64 Q7PairSkipSsse3(const CQ7Matcher::PairFilter& filter, const u64* pairs,
                                                     const u8* data, u64 i, u64 length) {
    const __m128i lo0 = _mm_load_si128(reinterpret_cast<const __m128i*>(filter.lo0));
    const __m128i hi0 = _mm_load_si128(reinterpret_cast<const __m128i*>(filter.hi0));
    const __m128i lo1 = _mm_load_si128(reinterpret_cast<const __m128i*>(filter.lo1));
    const __m128i hi1 = _mm_load_si128(reinterpret_cast<const __m128i*>(filter.hi1));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 17 <= length; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        __m128i m = _mm_and_si128(_mm_shuffle_epi8(lo0, _mm_and_si128(a, nibble)),
                                  _mm_shuffle_epi8(hi0, _mm_and_si128(_mm_srli_epi16(a, 4), nibble)));
        m = _mm_and_si128(m, _mm_shuffle_epi8(lo1, _mm_and_si128(b, nibble)));
        m = _mm_and_si128(m, _mm_shuffle_epi8(hi1, _mm_and_si128(_mm_srli_epi16(b, 4), nibble)));
        const u32 hits = ~static_cast<u32>(_mm_movemask_epi8(_mm_cmpeq_epi8(m, zero))) & 0xFFFF;
        if (hits) {
            const i64 at = Confirm(hits, pairs, data, i);
            if (at >= 0) return static_cast<u64>(at);
        }
    }
    return i;
}

namespace {

// Keeps a and b in registers: the compiler otherwise folds their loads into
// each operation that uses them, loading every byte twice more, and the
// loads, not the arithmetic, then limited the loops (42 against 22 GB/s
// for 100 KiB in the L2 cache).
__attribute__((target("avx2"))) inline void LoadOnce(__m256i& a, __m256i& b) { asm("" : "+x"(a), "+x"(b)); }

// How far ahead of a step its data is asked for. Out of the cache (a 10 MiB
// object) the loops otherwise have too few lines in flight to keep up with
// the memory: 15 against 23-34 GB/s with it, about memchr's own rate there.
// A prefetch never faults, past the object's end or on a page not mapped.
constexpr u64 kPrefetchAhead = 2048;

inline void Prefetch(const u8* at) { _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T0); }

// Per position from data: nonzero where the two bytes there pass the filter.
__attribute__((target("avx2"))) inline __m256i Lookup32(const __m256i tables[4], const u8* data) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 1));
    // Kept in registers (see LoadOnce).
    LoadOnce(a, b);
    __m256i m = _mm256_and_si256(_mm256_shuffle_epi8(tables[0], _mm256_and_si256(a, nibble)),
                                 _mm256_shuffle_epi8(tables[1], _mm256_and_si256(_mm256_srli_epi16(a, 4), nibble)));
    m = _mm256_and_si256(m, _mm256_shuffle_epi8(tables[2], _mm256_and_si256(b, nibble)));
    return _mm256_and_si256(m, _mm256_shuffle_epi8(tables[3], _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble)));
}

__attribute__((target("avx2"))) inline u32 Passing(__m256i m) {
    return ~static_cast<u32>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, _mm256_setzero_si256())));
}

} // namespace

__attribute__((target("avx2"))) u64 Q7PairSkipAvx2(const CQ7Matcher::PairFilter& filter, const u64* pairs,
                                                   const u8* data, u64 i, u64 length) {
    // vpshufb looks up within each 128-bit lane: both lanes hold the table.
    const u8* rows[4] = {filter.lo0, filter.hi0, filter.lo1, filter.hi1};
    __m256i tables[4];
    for (int t = 0; t < 4; t++)
        tables[t] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rows[t])));
    // 64 positions per step with one test while nothing passes.
    for (; i + 65 <= length; i += 64) {
        Prefetch(data + i + kPrefetchAhead);
        const __m256i low = Lookup32(tables, data + i);
        const __m256i high = Lookup32(tables, data + i + 32);
        const __m256i any = _mm256_or_si256(low, high);
        if (_mm256_testz_si256(any, any)) continue;
        const u64 hits = Passing(low) | static_cast<u64>(Passing(high)) << 32;
        const i64 at = Confirm(hits, pairs, data, i);
        if (at >= 0) return static_cast<u64>(at);
    }
    for (; i + 33 <= length; i += 32) {
        const u32 hits = Passing(Lookup32(tables, data + i));
        if (hits) {
            const i64 at = Confirm(hits, pairs, data, i);
            if (at >= 0) return static_cast<u64>(at);
        }
    }
    return i;
}

namespace {

// Per position from data: a zero byte where one of the N pairs (first,
// second) begins there, nonzero elsewhere.
template <int N>
__attribute__((target("avx2"))) inline __m256i Distance32(const __m256i first[], const __m256i second[],
                                                          const u8* data) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 1));
    LoadOnce(a, b);
    __m256i m = _mm256_or_si256(_mm256_xor_si256(a, first[0]), _mm256_xor_si256(b, second[0]));
    for (int k = 1; k < N; k++)
        m = _mm256_min_epu8(m, _mm256_or_si256(_mm256_xor_si256(a, first[k]), _mm256_xor_si256(b, second[k])));
    return m;
}

// The lanes of m that are zero, as bits.
__attribute__((target("avx2"))) inline u32 Zeros(__m256i m) {
    return static_cast<u32>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, _mm256_setzero_si256())));
}

template <int N>
__attribute__((target("avx2"))) u64 SkipFew(const CQ7Matcher::FewPairs& few, const u8* data, u64 i, u64 length) {
    __m256i first[N], second[N];
    for (int k = 0; k < N; k++) {
        first[k] = _mm256_set1_epi8(static_cast<char>(few.first[k]));
        second[k] = _mm256_set1_epi8(static_cast<char>(few.second[k]));
    }
    // 128 positions per step with one test while none begins a pair: on
    // data where they are rare the loop is a few operations per 32 bytes.
    for (; i + 129 <= length; i += 128) {
        Prefetch(data + i + kPrefetchAhead);
        Prefetch(data + i + kPrefetchAhead + 64);
        const __m256i m0 = Distance32<N>(first, second, data + i);
        const __m256i m1 = Distance32<N>(first, second, data + i + 32);
        const __m256i m2 = Distance32<N>(first, second, data + i + 64);
        const __m256i m3 = Distance32<N>(first, second, data + i + 96);
        const __m256i least = _mm256_min_epu8(_mm256_min_epu8(m0, m1), _mm256_min_epu8(m2, m3));
        if (Zeros(least) == 0) continue;
        const u64 low = Zeros(m0) | static_cast<u64>(Zeros(m1)) << 32;
        if (low) return i + static_cast<u64>(__builtin_ctzll(low));
        const u64 high = Zeros(m2) | static_cast<u64>(Zeros(m3)) << 32;
        return i + 64 + static_cast<u64>(__builtin_ctzll(high));
    }
    for (; i + 33 <= length; i += 32) {
        const u32 hits = Zeros(Distance32<N>(first, second, data + i));
        if (hits) return i + static_cast<u64>(__builtin_ctz(hits));
    }
    return i;
}

} // namespace

u64 Q7PairSkipAvx2Few(const CQ7Matcher::FewPairs& few, const u8* data, u64 i, u64 length) {
    switch (few.count) {
    case 1: return SkipFew<1>(few, data, i, length);
    case 2: return SkipFew<2>(few, data, i, length);
    case 3: return SkipFew<3>(few, data, i, length);
    default: return SkipFew<4>(few, data, i, length);
    }
}

#else

bool Q7CpuHasSsse3() { return false; }
bool Q7CpuHasAvx2() { return false; }
u64 Q7PairSkipSsse3(const CQ7Matcher::PairFilter&, const u64*, const u8*, u64 i, u64) { return i; }
u64 Q7PairSkipAvx2(const CQ7Matcher::PairFilter&, const u64*, const u8*, u64 i, u64) { return i; }
u64 Q7PairSkipAvx2Few(const CQ7Matcher::FewPairs&, const u8*, u64 i, u64) { return i; }

#endif
