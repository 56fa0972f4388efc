/*
 * Checks the forward and backward byte searches, the buffer swap and the lowest-bit lookup.
 * Searches run on std::string data through thin wrappers that turn the returned pointer into an
 * offset, so results compare directly with memmem and rfind. Fixed tables cover the edge cases,
 * and seeded generators make a failing random round repeatable.
 */
#include "core/text/ByteSearch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The C library's memmem as the reference; -1 when not found.
i64 RefFirst(const std::string& d, const std::string& p) {
    // memmem reports an empty needle at the start of the data, whereas MemFind is expected to find
    // nothing, so this case is settled first.
    if (p.empty()) return -1;
    const void* hit = memmem(d.data(), d.size(), p.data(), p.size());
    return hit ? static_cast<const char*>(hit) - d.data() : -1;
}

i64 RefLast(const std::string& d, const std::string& p) {
    // rfind would place an empty pattern at the end of the data; the expected answer is -1.
    if (p.empty() || p.size() > d.size()) return -1;
    size_t at = d.rfind(p);
    return at == std::string::npos ? -1 : static_cast<i64>(at);
}

// A hit must point into d's own buffer, or the subtraction means nothing.
i64 Offset(const std::string& d, const u8* hit) {
    return hit ? hit - reinterpret_cast<const u8*>(d.data()) : -1;
}

i64 First(const std::string& d, const std::string& p) {
    return Offset(d, MemFind(d.data(), d.size(), p.data(), p.size()));
}

i64 Last(const std::string& d, const std::string& p) {
    return Offset(d, MemFindLast(d.data(), d.size(), p.data(), p.size()));
}

// Matches may overlap: in "aaaa" the last "aa" starts at 2.
TEST(MemFind, SmallCasesFromBothEnds) {
    struct Case {
        const char* data;
        const char* pattern;
        i64 first, last;
    } cases[] = {
        {"abab", "ab", 0, 2},  {"abab", "", -1, -1}, {"ab", "abc", -1, -1}, {"aaaa", "aa", 0, 2},
        {"xyz", "z", 2, 2},    {"xyz", "xyz", 0, 0}, {"", "a", -1, -1},     {"abc", "d", -1, -1},
        {"abcab", "ca", 2, 2}, {"aab", "ab", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(First(c.data, c.pattern), c.first) << c.data << " / " << c.pattern;
        EXPECT_EQ(Last(c.data, c.pattern), c.last) << c.data << " / " << c.pattern;
    }
}

TEST(MemFind, PatternsWithZeroAndHighBytes) {
    // The explicit lengths keep the zero bytes; without them the literal would end at its first
    // byte. Offset 2 holds a near miss, 00 fe.
    std::string d("\x00\xff\x00\xfe\x00\xff\x01", 7);
    std::string p("\x00\xff", 2);
    EXPECT_EQ(First(d, p), 0);
    EXPECT_EQ(Last(d, p), 4);
}

// Around the size threshold (data length x pattern length = 1500) the search
// changes method; both sides and the border must agree with memmem.
TEST(MemFind, AgreesWithMemmemAroundTheThreshold) {
    std::mt19937 rng(7);
    for (u64 plen : {2u, 3u, 4u, 5u, 6u, 10u, 30u}) {
        u64 border = kMemFindNaiveLimit / plen;
        // For a pattern of 30 the border is 50, so lengths 47 to 53 give products from 1410 to
        // 1590.
        for (u64 dlen = border - 3; dlen <= border + 3; dlen++) {
            for (int round = 0; round < 40; round++) {
                std::string d(dlen, 0);
                // A two-letter alphabet makes partial and full matches common.
                for (char& ch : d)
                    ch = static_cast<char>('a' + rng() % 2);
                std::string p(plen, 0);
                for (char& ch : p)
                    ch = static_cast<char>('a' + rng() % 2);
                if (round % 3 == 0) { // plant the pattern near the end
                    // Leaves zero to two bytes after the pattern, so a search that stops short of
                    // the tail would miss it.
                    d.replace(dlen - plen - rng() % 3, plen, p);
                }
                ASSERT_EQ(First(d, p), RefFirst(d, p)) << "plen " << plen << " dlen " << dlen;
                ASSERT_EQ(Last(d, p), RefLast(d, p)) << "plen " << plen << " dlen " << dlen;
            }
        }
    }
}

TEST(MemFind, ThreeBytePatternIn500And501Bytes) {
    // 500 x 3 is exactly 1500 and 501 x 3 is 1503, one length on the limit and one past it.
    for (u64 dlen : {500u, 501u}) {
        std::string d(dlen, 'x');
        d.replace(dlen - 3, 3, "abc");
        d.replace(200, 3, "abc");
        EXPECT_EQ(First(d, "abc"), 200) << dlen;
        EXPECT_EQ(Last(d, "abc"), static_cast<i64>(dlen - 3)) << dlen;
        // "abd" shares two bytes with the pattern, so the forward search must reject it and go on
        // to the tail.
        d.replace(200, 3, "abd");
        EXPECT_EQ(First(d, "abc"), static_cast<i64>(dlen - 3)) << dlen;
    }
}

TEST(MemFind, LargeRandomBuffersAgreeWithMemmem) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; round++) {
        std::string d(1 + rng() % 20000, 0);
        for (char& ch : d)
            ch = static_cast<char>(rng() % 4);
        // The pattern can be longer than the data; both searches must then return -1.
        std::string p(1 + rng() % 12, 0);
        for (char& ch : p)
            ch = static_cast<char>(rng() % 4);
        ASSERT_EQ(First(d, p), RefFirst(d, p)) << "round " << round;
        ASSERT_EQ(Last(d, p), RefLast(d, p)) << "round " << round;
    }
}

TEST(MemSwap, ExchangesEveryLengthAroundTheWordSize) {
    for (u64 len = 0; len <= 19; len++) {
        std::vector<u8> a(len), b(len);
        for (u64 i = 0; i < len; i++) {
            a[i] = static_cast<u8>(i);
            // a holds 0 to 18 and b 200 down to 182, so no value occurs in both and an unswapped
            // byte shows.
            b[i] = static_cast<u8>(200 - i);
        }
        std::vector<u8> a0 = a, b0 = b;
        MemSwap(a.data(), b.data(), len);
        EXPECT_EQ(a, b0) << len;
        EXPECT_EQ(b, a0) << len;
    }
}

TEST(LowestSetBit, MatchesTheBitPosition) {
    EXPECT_EQ(LowestSetBit(0x50), 4u);
    // Zero gives the same answer as 1, so a caller must test for zero itself.
    EXPECT_EQ(LowestSetBit(0), 0u);
    EXPECT_EQ(LowestSetBit(1), 0u);
    EXPECT_EQ(LowestSetBit(0x80000000u), 31u);
    EXPECT_EQ(LowestSetBit(0xFFFFFFFFu), 0u);
}

} // namespace
