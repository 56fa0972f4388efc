/*
 * Checks how an array of C strings grows, copies, shrinks and refuses impossible sizes, with empty
 * entries pointing at one shared empty string. Every test starts from a fixture that has no slots
 * and a growth step of 8, and the fixture's destructor resets the array.
 */
#include "core/containers/StrPtrArray.h"

#include <gtest/gtest.h>

#include <string>

#include "core/containers/HeapCString.h"

namespace {

struct ArrayFixture : ::testing::Test {
    StrPtrArray a{8, 0, 0, nullptr};
    ~ArrayFixture() override { StrArrayReset(&a, 0, 1); }
};

TEST_F(ArrayFixture, ResizeGrowsByTheMissingAmountWithSharedEmptySlots) {
    ASSERT_TRUE(a.Resize(3));
    EXPECT_EQ(3u, a.capacity);
    EXPECT_EQ(3u, a.count);
    for (u64 i = 0; i < 3; i++) EXPECT_TRUE(IsSharedEmptyString(a.slots[i])) << i;
}

TEST_F(ArrayFixture, AppendCopiesAndGrowsByTheStep) {
    ASSERT_TRUE(a.Resize(3));
    std::string text = "cn";
    a.Append(text.c_str());  // full: grows by 8
    EXPECT_EQ(11u, a.capacity);
    EXPECT_EQ(4u, a.count);
    text[0] = 'X';  // the array holds its own copy
    EXPECT_STREQ("cn", a.slots[3]);
    a.Append(nullptr);
    EXPECT_TRUE(IsSharedEmptyString(a.slots[4]));
    for (int i = 0; i < 20; i++) a.Append(("mail" + std::to_string(i)).c_str());
    EXPECT_EQ(25u, a.count);
    // Five texts are in place before the loop and 20 follow, so the count passes 11 and then 19,
    // and the capacity climbs 11, 19, 27.
    EXPECT_EQ(27u, a.capacity);
    EXPECT_STREQ("mail19", a.slots[24]);
}

TEST_F(ArrayFixture, ShrinkingFreesTheDroppedTexts) {
    for (const char* t : {"uid", "", "memberOf", "mail"}) a.Append(t);
    ASSERT_TRUE(a.Resize(2));
    EXPECT_EQ(2u, a.count);
    EXPECT_STREQ("uid", a.slots[0]);
    ASSERT_TRUE(a.Resize(0));  // frees every copy (ASan reports a leak otherwise)
    EXPECT_EQ(0u, a.count);
    ASSERT_TRUE(a.Resize(2));  // reused slots come back empty, not stale
    EXPECT_TRUE(IsSharedEmptyString(a.slots[1]));
}

TEST_F(ArrayFixture, GrowFailureChangesNothing) {
    a.Append("x");
    u64 capacity = a.capacity;
    // Slots of eight bytes make either request overflow a 64-bit byte count: (2^62 - 1) * 8 would
    // wrap to 2^64 - 8.
    EXPECT_FALSE(a.Grow(~0ull / 4));
    EXPECT_EQ(capacity, a.capacity);
    EXPECT_FALSE(a.Resize(~0ull / 2));
    EXPECT_EQ(1u, a.count);
    EXPECT_STREQ("x", a.slots[0]);
}

}  // namespace
