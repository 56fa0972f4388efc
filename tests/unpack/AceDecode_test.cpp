// Code tables of the ACE decoders: which codes a width set gives its
// symbols, the single-symbol rule and the refusal of over-full sets.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "unpack/ace/AceDecode.h"
#include "unpack/ace/AceState.h"

namespace {

struct Case {
    const char* name;
    std::vector<u8> widths;
    u32 maxWidth;
    bool ok;
    std::vector<u16> table;   // expected lookup table (when ok)
    std::vector<u8> widthsAfter;
};

TEST(AceDecode, MakeCodeTable) {
    const Case cases[] = {
        // Shortest codes first; among equal widths the order the format's
        // quicksort leaves decides.
        {"two widths of 2 and one of 1", {2, 2, 1}, 2, true, {2, 2, 1, 0}, {2, 2, 1}},
        {"full set of 2", {2, 2, 2, 2}, 2, true, {0, 1, 2, 3}, {2, 2, 2, 2}},
        // One used symbol is sent with one bit and fills its share.
        {"single symbol", {0, 3, 0}, 3, true, {1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0}},
        // No used symbol: the first sorted symbol fills the table, one bit.
        {"no symbol", {0, 0}, 2, true, {1, 1, 1, 1}, {0, 1}},
        // A set that does not fill the table leaves zeros.
        {"incomplete", {1, 0, 2}, 2, true, {0, 0, 2, 0}, {1, 0, 2}},
        {"over-full", {1, 1, 1}, 2, false, {}, {}},
        {"width above the table", {3, 1}, 2, false, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<u8> widths = c.widths;
        widths.push_back(0);
        std::vector<u16> table(size_t(1) << c.maxWidth, 0xEEEE);
        bool ok = AceMakeCodeTable(c.maxWidth, u32(c.widths.size()), widths.data(), table.data());
        EXPECT_EQ(ok, c.ok) << c.name;
        if (!ok || !c.ok) continue;
        EXPECT_EQ(table, c.table) << c.name;
        widths.pop_back();
        EXPECT_EQ(widths, c.widthsAfter) << c.name;
    }
}

// The ring of recent distances is part of an item's start state: a
// repeat-distance symbol early in an item must not read what a heap block
// held before (the result then depended on the tests run before).
TEST(AceDecode, ItemStartClearsTheDistanceRing) {
    std::unique_ptr<unsigned char[]> raw(new unsigned char[sizeof(AceState)]);
    memset(raw.get(), 0xA5, sizeof(AceState));
    AceState* s = new (raw.get()) AceState;
    s->readPacked = [](void*, u8*, u32) { return 0u; };
    ASSERT_EQ(AceAllocState(s, 10), 0);
    s->distanceIndex = 2;
    AceStartDecoder(s);
    for (u32 d : s->distances) EXPECT_EQ(d, 0u);
    EXPECT_EQ(s->distanceIndex, 0u);
    AceFreeState(s);
    s->~AceState();
}

}  // namespace
