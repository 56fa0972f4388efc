/*
 * Checks FindEndOfCentralDirectory, the search for the last end record in a block of bytes, in two
 * ways. Hand-made blocks pin the edges: where the last record can start, cut records,
 * near-signatures and null data. Random blocks are then compared with a plain backward scan that
 * restates the rule, so a faster search cannot drift from it unnoticed.
 */
#include "unpack/zip/ZipRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <vector>

namespace {

using ByteVector = std::vector<u8>;

const char kEnd[] = "PK\x05\x06";

// Each offset must leave room for four signature bytes inside the block, as nothing here checks
// it.
ByteVector ZipRecordsBlock(size_t size, std::initializer_list<size_t> records, u8 fill = 'x') {
    ByteVector b(size, fill);
    for (size_t at : records) std::copy(kEnd, kEnd + 4, b.begin() + static_cast<long>(at));
    return b;
}

// The record search by its definition: the last index i <= length - 22 where
// the signature begins.
i64 LastRecordByDefinition(const ByteVector& b) {
    // Without this check the unsigned subtraction below would wrap for a short block.
    if (b.size() < kZipEndSize) return -1;
    for (i64 i = static_cast<i64>(b.size() - kZipEndSize); i >= 0; i--)
        if (std::equal(kEnd, kEnd + 4, b.begin() + i)) return i;
    return -1;
}

TEST(FindEndOfCentralDirectory, Cases) {
    struct Case { const char* what; ByteVector block; i64 expected; };
    const Case cases[] = {
        {"record of 22 bytes alone", ZipRecordsBlock(22, {0}), 0},
        {"record where the last whole one fits", ZipRecordsBlock(100, {78}), 78},
        {"signature too near the end for a record", ZipRecordsBlock(100, {79}), -1},
        {"the last of two records", ZipRecordsBlock(100, {10, 60}), 60},
        {"the last whole one when a later one is cut", ZipRecordsBlock(100, {10, 90}), 10},
        {"shorter than a record", ZipRecordsBlock(21, {0}), -1},
        {"no signature, many P bytes", ZipRecordsBlock(4096, {}, 'P'), -1},
        {"P K 05 without 06", [] { ByteVector b = ZipRecordsBlock(64, {5}); b[8] = 7; return b; }(), -1},
        {"PK PK 05 06", [] { ByteVector b(64, 'x'); const char s[] = "PKPK\x05\x06"; std::copy(s, s + 6, b.begin() + 3); return b; }(), 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindEndOfCentralDirectory(c.block.data(), c.block.size()), c.expected) << c.what;
    EXPECT_EQ(FindEndOfCentralDirectory(nullptr, 100), -1);
}

TEST(FindEndOfCentralDirectory, AgreesWithTheDefinitionOnRandomBlocks) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; round++) {
        // Few byte values, so P, K, 05 and 06 and near-signatures are common.
        const u8 alphabet[] = {'P', 'K', 5, 6, 0};
        // Lengths run from 0 to 299, so empty blocks and ones shorter than 22 bytes are searched
        // too.
        ByteVector b(rng() % 300);
        for (u8& x : b) x = alphabet[rng() % 5];
        ASSERT_EQ(FindEndOfCentralDirectory(b.data(), b.size()), LastRecordByDefinition(b)) << "round " << round;
    }
}

}  // namespace
