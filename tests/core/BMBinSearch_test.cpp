/*
 * Checks BMBinSearch, which looks for a byte pattern in a buffer from a given start. A fixed table
 * covers the edge cases, and random and long inputs are compared with the C library's memmem
 * through MemmemFrom. A hit is an offset from the beginning of the buffer, not from the start
 * position. -1 means no match or a start out of range, and -2 a pattern shorter than two bytes.
 */
#include "core/sync/BMBinSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The C library's memmem, from start on, as an offset from the haystack's start.
i64 MemmemFrom(i64 start, const std::vector<u8>& haystack, const std::vector<u8>& pattern) {
    // The start is compared first because the unsigned subtraction after it would wrap for a start
    // past the end. Callers must not pass a negative start.
    if (start > static_cast<i64>(haystack.size()) || haystack.size() - static_cast<size_t>(start) < pattern.size())
        return -1; // also keeps an empty vector's null data away from memmem
    const void* hit = memmem(haystack.data() + start, haystack.size() - static_cast<size_t>(start), pattern.data(),
                             pattern.size());
    return hit == nullptr ? -1 : static_cast<const u8*>(hit) - haystack.data();
}

TEST(BMBinSearch, Cases) {
    struct Case {
        i64 start;
        const char* haystack;
        const char* pattern;
        i64 expected;
    };
    // Starting at 7 in "hello world" leaves "orld", too short for "world". Starts of 4, 5 and -1
    // in "abab" lie at the end, past it and before the beginning, and each gives -1.
    const Case cases[] = {
        {0, "hello world", "wo", 6},
        {0, "hello world", "world", 6},
        {6, "hello world", "world", 6},
        {7, "hello world", "world", -1}, // past the last possible match
        {0, "hello world", "hello world", 0},
        {0, "hello", "hello world", -1},
        {0, "aaaaab", "ab", 4},
        {0, "abcabcabd", "abcabd", 3},
        {4, "abab", "ab", -1},
        {5, "abab", "ab", -1},
        {-1, "abab", "ab", -1},
        {0, "xyz", "q", -2},
        {0, "xyz", "", -2},
        {0, "", "ab", -1},
    };
    for (const Case& c : cases) {
        i64 got = BMBinSearch(c.start, c.haystack, static_cast<i64>(std::strlen(c.haystack)), c.pattern,
                              static_cast<i64>(std::strlen(c.pattern)));
        EXPECT_EQ(got, c.expected) << "search \"" << c.pattern << "\" in \"" << c.haystack << "\" from " << c.start;
    }
    // The lengths are passed explicitly, so zero bytes are ordinary data. The zero at offset 1 is
    // followed by 'b', the one at 3 by 'c', hence 3.
    EXPECT_EQ(BMBinSearch(0, "a\0b\0c", 5, "\0c", 2), 3) << "binary bytes";
}

TEST(BMBinSearch, AgreesWithMemmemOnRandomData) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        // Small alphabets make matches and near-matches common.
        int alphabet = 1 + static_cast<int>(rng() % 4);
        // In every tenth round the bytes spread over all 256 values, so chance matches become
        // rare.
        if (round % 10 == 0)
            alphabet = 256;
        std::vector<u8> haystack(rng() % 200);
        for (u8& b : haystack)
            b = static_cast<u8>('a' + rng() % alphabet);
        // Lengths run from 2 to 13. Shorter patterns would give -2, an answer memmem does not
        // have.
        std::vector<u8> pattern(2 + rng() % 12);
        // About half the patterns that fit are copied out of the haystack, so they do occur in it,
        // though perhaps before the start position. The + 1 below allows the last possible place
        // and keeps the modulus above zero.
        if (!haystack.empty() && rng() % 2 == 0 && pattern.size() <= haystack.size()) {
            size_t at = rng() % (haystack.size() - pattern.size() + 1);
            std::copy(haystack.begin() + static_cast<long>(at),
                      haystack.begin() + static_cast<long>(at + pattern.size()), pattern.begin());
        } else {
            for (u8& b : pattern)
                b = static_cast<u8>('a' + rng() % alphabet);
        }
        // The start may equal the haystack's size, which leaves nothing to search.
        i64 start = haystack.empty() ? 0 : static_cast<i64>(rng() % (haystack.size() + 1));
        i64 want = MemmemFrom(start, haystack, pattern);
        i64 got = BMBinSearch(start, haystack.data(), static_cast<i64>(haystack.size()), pattern.data(),
                              static_cast<i64>(pattern.size()));
        ASSERT_EQ(got, want) << "round " << round << " pattern "
                             << std::string(pattern.begin(), pattern.end()) << " haystack "
                             << std::string(haystack.begin(), haystack.end()) << " from " << start;
    }
}

TEST(BMBinSearch, LongHaystacksWhereCandidatesKeepFailing) {
    // Every window starts and ends like the pattern, so the search must
    // give up comparing candidates and still find the right place.
    struct Case {
        const char* what;
        std::vector<u8> haystack;
        std::string pattern;
        i64 start;
    };
    std::vector<u8> runs(100000, 'a');
    std::vector<u8> runsWithMatch = runs;
    const std::string late = "abaa";
    // This puts the only 'b' at 90002, so "abaa" matches at 90001 and nowhere else. A search
    // starting at 90002 has already missed the leading 'a' and must give -1.
    std::copy(late.begin(), late.end(), runsWithMatch.begin() + 90001);
    std::vector<u8> nearEnd(70000, 'z');
    const std::string tail = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzy";
    // The single 'y' is the haystack's last byte, so the pattern fits only at the very end and a
    // search that stops one position early would miss it.
    std::copy(tail.begin(), tail.end(), nearEnd.end() - static_cast<long>(tail.size()));
    const Case cases[] = {
        {"no match in a run", runs, "abaa", 0},
        {"match late in a run", runsWithMatch, "abaa", 0},
        {"match late in a run, searched from past it", runsWithMatch, "abaa", 90002},
        {"match in the last bytes", nearEnd, tail, 0},
        {"match in the last bytes, searched from near them", nearEnd, tail, 69000},
        {"two-byte pattern", runsWithMatch, "ab", 17},
    };
    for (const Case& c : cases) {
        const std::vector<u8> pattern(c.pattern.begin(), c.pattern.end());
        EXPECT_EQ(BMBinSearch(c.start, c.haystack.data(), static_cast<i64>(c.haystack.size()), pattern.data(),
                              static_cast<i64>(pattern.size())),
                  MemmemFrom(c.start, c.haystack, pattern))
            << c.what;
    }
}

} // namespace
