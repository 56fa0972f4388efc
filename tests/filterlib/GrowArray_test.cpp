// The filter library's growable array against a std::vector model: random
// operation sequences, the sorted-insert policies, bisection with its last
// probe, the sort, and arrays of arrays releasing their elements.

#include "filterlib/base/GrowArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Compares instead of subtracting, because an unsigned difference wraps: 0 minus 3000000000 is
// 1294967296, which as an int is positive and would put 0 after the larger value.
int CompareInt(const u32& a, const u32& b) { return a < b ? -1 : (a > b ? 1 : 0); }

template <typename A> std::vector<u32> Contents(const A& a) {
    return std::vector<u32>(a.Items(), a.Items() + a.Count());
}

// A step of 0 would never let the array grow, so Reset turns it into 1. No memory is taken until
// the first element arrives, hence the null Items().
TEST(GrowArray, ResetToZeroThenFirstAppendAllocatesOneElement) {
    GrowArray<u32> a;
    ASSERT_TRUE(a.Reset(0, 0));
    EXPECT_EQ(a.Step(), 1u);
    EXPECT_EQ(a.Capacity(), 0u);
    EXPECT_EQ(a.Items(), nullptr);
    ASSERT_TRUE(a.Append(7));
    EXPECT_EQ(a.Capacity(), 1u);
    EXPECT_EQ(a.Count(), 1u);
    ASSERT_TRUE(a.Append(8));
    EXPECT_EQ(a.Capacity(), 2u) << "grows by its step of 1";
}

TEST(GrowArray, InsertAtEndAppendsAndBeyondIsRefused) {
    GrowArray<u32> a;
    a.Reset(4, 2);
    a.Append(1);
    a.Append(2);
    // Index 2 equals the count and is the last one InsertAt accepts. With three elements, 4 is too
    // far for an insert and 3 is too far for a removal; both refusals leave the contents as they
    // were.
    EXPECT_TRUE(a.InsertAt(2, 3));
    EXPECT_EQ(Contents(a), (std::vector<u32>{1, 2, 3}));
    EXPECT_FALSE(a.InsertAt(4, 9));
    EXPECT_FALSE(a.RemoveAt(3));
    EXPECT_TRUE(a.InsertAt(0, 0));
    EXPECT_EQ(Contents(a), (std::vector<u32>{0, 1, 2, 3}));
}

TEST(GrowArray, RandomOperationsMatchAVectorModel) {
    // The fixed seed gives the same sequence on every run, so the step number in a failure message
    // leads back to the same operation.
    std::mt19937 rng(4711);
    GrowArray<u32> a;
    a.Reset(0, 3);
    std::vector<u32> model;
    for (int step = 0; step < 20000; ++step) {
        u32 value = rng() % 1000;
        switch (rng() % 4) {
        case 0:
            ASSERT_TRUE(a.Append(value));
            model.push_back(value);
            break;
        case 1: {
            // The index runs up to one past the last valid insert position, so refusals are drawn
            // as well. The added constant here and in the cases below also prevents a remainder by
            // zero when the model is empty.
            u64 at = rng() % (model.size() + 2);
            bool ok = a.InsertAt(at, value);
            ASSERT_EQ(ok, at <= model.size()) << "step " << step;
            if (ok)
                model.insert(model.begin() + static_cast<long>(at), value);
            break;
        }
        case 2: {
            u64 at = rng() % (model.size() + 1);
            bool ok = a.RemoveAt(at);
            ASSERT_EQ(ok, at < model.size()) << "step " << step;
            if (ok)
                model.erase(model.begin() + static_cast<long>(at));
            break;
        }
        default: {
            u64 n = rng() % (model.size() + 5);
            ASSERT_TRUE(a.SetCount(n));
            // The model fills new places with 0, so SetCount has to deliver zeroed elements even
            // where removed values lay before.
            model.resize(n, 0);
            break;
        }
        }
        ASSERT_EQ(a.Count(), model.size());
        ASSERT_GE(a.Capacity(), a.Count());
    }
    EXPECT_EQ(Contents(a), model);
}

TEST(GrowArray, SortedInsertPolicies) {
    // The array holds the keys 10, 20 and 30 with the tags 1, 2 and 3, and an element with key 20
    // and tag 9 is inserted. The tags show where it went: refused with -1, in place of tag 2, or
    // directly before or after it at index 1 or 2.
    struct Case {
        GrowInsert policy;
        i64 index;
        std::vector<u32> tags; // the tag of each element after the insert
    };
    // Elements are (key << 8 | tag); the comparison looks at the key only.
    auto byKey = [](const u32& a, const u32& b) { return CompareInt(a >> 8, b >> 8); };
    const Case cases[] = {
        {GrowInsert::Refuse, -1, {1, 2, 3}},
        {GrowInsert::Overwrite, 1, {1, 9, 3}},
        {GrowInsert::Before, 1, {1, 9, 2, 3}},
        {GrowInsert::After, 2, {1, 2, 9, 3}},
    };
    for (const Case& c : cases) {
        GrowArray<u32> a;
        a.Append(10 << 8 | 1);
        a.Append(20 << 8 | 2);
        a.Append(30 << 8 | 3);
        i64 index = a.SortedInsert(20 << 8 | 9, c.policy, byKey);
        EXPECT_EQ(index, c.index) << "policy " << static_cast<int>(c.policy);
        std::vector<u32> tags;
        for (u64 i = 0; i < a.Count(); ++i)
            tags.push_back(a[i] & 0xFF);
        EXPECT_EQ(tags, c.tags) << "policy " << static_cast<int>(c.policy);
    }
}

TEST(GrowArray, SortedInsertKeepsOrderAndSortAgrees) {
    std::mt19937 rng(99);
    GrowArray<u32> sorted;
    GrowArray<u32> unsorted;
    std::vector<u32> model;
    for (int i = 0; i < 3000; ++i) {
        u32 v = rng() % 5000;
        // With Refuse a negative result means the key is already there. The sorted array thus
        // keeps each value once, as the model does, while the unsorted one takes the repeated
        // draws too.
        i64 at = sorted.SortedInsert(v, GrowInsert::Refuse, CompareInt);
        bool present = std::find(model.begin(), model.end(), v) != model.end();
        ASSERT_EQ(at < 0, present) << "value " << v;
        if (!present)
            model.push_back(v);
        unsorted.Append(v);
    }
    std::sort(model.begin(), model.end());
    EXPECT_EQ(Contents(sorted), model);

    unsorted.Sort(CompareInt);
    std::vector<u32> all = Contents(unsorted);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    // Already sorted and reversed input, the usual quicksort traps.
    GrowArray<u32> reversed;
    // The large step limits the growth to 13 allocations for 100000 elements; a step of 1 would
    // grow the array on each append.
    reversed.Reset(0, 8192);
    for (u32 i = 100000; i > 0; --i)
        reversed.Append(i);
    reversed.Sort(CompareInt);
    for (u64 i = 0; i < reversed.Count(); ++i)
        ASSERT_EQ(reversed[i], i + 1);
}

// The last probe lets a caller turn a failed search into a range lookup: the entry that starts at
// or below the value is the probe itself or its left neighbour. An empty array has no probe and
// reports -1.
TEST(GrowArray, BinarySearchReportsTheLastProbe) {
    GrowArray<u32> empty;
    i64 last = 123;
    EXPECT_EQ(empty.BinarySearch(5u, CompareInt, &last), -1);
    EXPECT_EQ(last, -1);

    GrowArray<u32> a;
    for (u32 v : {10u, 20u, 30u, 40u, 50u})
        a.Append(v);
    for (u32 v = 0; v <= 60; ++v) {
        i64 probe = -7;
        i64 found = a.BinarySearch(v, CompareInt, &probe);
        if (v % 10 == 0 && v >= 10 && v <= 50) {
            EXPECT_EQ(found, static_cast<i64>(v / 10 - 1));
            continue;
        }
        ASSERT_EQ(found, -1);
        ASSERT_GE(probe, 0);
        ASSERT_LT(probe, 5);
        // The greatest start not above v is the probe or the one before it.
        i64 floor = a[probe] > v ? probe - 1 : probe;
        // For 35 the expected index is 2, the element 30: the search may end on 30 itself or on
        // 40, one step too far. Above 50 the minimum holds the answer at index 4, and below 10
        // there is no such element.
        i64 want = v < 10 ? -1 : static_cast<i64>(std::min<u32>(v / 10, 5)) - 1;
        EXPECT_EQ(floor, want) << "value " << v;
    }
}

struct Tracked {
    int* live;
};
// The array calls Release for an element that leaves and Construct for one that SetCount adds. A
// null pointer marks an element that owns nothing, so releasing it leaves the counter alone.
struct TrackedTraits {
    static void Release(Tracked& t) {
        if (t.live != nullptr)
            --*t.live;
    }
    static void Construct(Tracked* t) { t->live = nullptr; }
};

TEST(GrowArray, ElementsThatLeaveAreReleased) {
    int live = 0;
    {
        GrowArray<Tracked, TrackedTraits> a;
        for (int i = 0; i < 10; ++i) {
            ++live;
            // Tracked has no destructor, so the temporary copied into the array does not change
            // the counter; only Release does.
            a.Append(Tracked{&live});
        }
        a.RemoveAt(3);
        EXPECT_EQ(live, 9);
        // Shrinking from nine to five releases the four at the end. After growing to eight, the
        // array's destructor meets five counted elements and three empty ones, which brings the
        // counter to exactly 0.
        a.SetCount(5);
        EXPECT_EQ(live, 5);
        a.SetCount(8); // new elements own nothing
        EXPECT_EQ(live, 5);
    }
    EXPECT_EQ(live, 0) << "the destructor releases the rest";
}

// Arrays of arrays: the nested arrays are created by SetCount and freed with
// their holder (ASan reports a leak otherwise).
struct NestedTraits {
    // The array stores pointers, so it would free only its own slots without this. Each slot owns
    // its nested array, and copying a slot elsewhere would delete it twice.
    static void Release(GrowArray<u32>*& a) { delete a; }
    static void Construct(GrowArray<u32>** a) { *a = new GrowArray<u32>(); }
};

TEST(GrowArray, NestedArraysAreCreatedAndFreed) {
    GrowArray<GrowArray<u32>*, NestedTraits> tables;
    ASSERT_TRUE(tables.SetCount(4));
    for (u64 i = 0; i < 4; ++i)
        for (u32 v = 0; v < 100; ++v)
            tables[i]->Append(v);
    // Frees the nested arrays 1 to 3 at once and must leave the first intact; that one is freed
    // when tables goes out of scope.
    tables.SetCount(1);
    EXPECT_EQ(tables[0]->Count(), 100u);
}

} // namespace
