/*
 * Exercises helpers that manage a string through a char* slot, which holds null, the shared empty
 * string or a heap block of its own. The tests take a slot through these states and check both the
 * text and the size of the block. The shared empty string must be neither freed nor written to,
 * which is why its first byte is checked after use. The last test covers an array of such slots.
 */
#include "core/containers/CStringFormat.h"
#include "core/containers/HeapCString.h"
#include "core/containers/StrPtrArray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>

namespace {

// The block behind a heap string holds at least (length | 15) + 1 bytes.
void ExpectBlockFor(const char* s) {
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(IsSharedEmptyString(s));
    // For "hello" this asks for (5 | 15) + 1 = 16 bytes, for 100 characters 112. The allocator may
    // round up, so only a lower bound can be tested.
    EXPECT_GE(malloc_usable_size(const_cast<char*>(s)), (strlen(s) | 15) + 1) << s;
}

TEST(AssignCStringCopy, CopiesNullAndSharedEmpty) {
    char* s = nullptr;
    AssignCStringCopy(&s, "hello");
    EXPECT_STREQ(s, "hello");
    ExpectBlockFor(s);
    AssignCStringCopy(&s, nullptr);
    EXPECT_TRUE(IsSharedEmptyString(s));
    AssignCStringCopy(&s, g_SharedEmptyString);
    EXPECT_TRUE(IsSharedEmptyString(s));
    AssignCStringCopy(&s, "");
    EXPECT_FALSE(IsSharedEmptyString(s)); // a real empty copy
    EXPECT_STREQ(s, "");
    std::string big(100, 'q');
    AssignCStringCopy(&s, big.c_str());
    EXPECT_EQ(s, big);
    ExpectBlockFor(s);
    // A copy of a part of its own old value.
    AssignCStringCopy(&s, s + 90);
    // Offset 90 of 100 leaves ten characters. The source lies inside the old block, so that block
    // must stay alive until the copy is made.
    EXPECT_STREQ(s, "qqqqqqqqqq");
    FreeHeapString(&s);
    EXPECT_EQ(s, nullptr);
    char* shared = g_SharedEmptyString;
    FreeHeapString(&shared); // never freed, slot cleared
    EXPECT_EQ(shared, nullptr);
    EXPECT_EQ(g_SharedEmptyString[0], 0);
}

TEST(AppendHeapString, GrowsFromEveryStartingValue) {
    char* s = nullptr;
    AppendHeapString(&s, "ab");
    EXPECT_STREQ(s, "ab");
    AppendHeapString(&s, nullptr);
    AppendHeapString(&s, g_SharedEmptyString);
    EXPECT_STREQ(s, "ab");
    std::string want = "ab";
    for (int i = 0; i < 50; i++) {
        AppendHeapString(&s, "0123456789");
        want += "0123456789";
    }
    EXPECT_EQ(s, want);
    ExpectBlockFor(s);
    // Growing may move the block that the source also points into, so the 502 old characters have
    // to survive until they are copied.
    AppendHeapString(&s, s); // appending itself
    EXPECT_EQ(s, want + want);
    FreeHeapString(&s);

    char* e = g_SharedEmptyString;
    AppendHeapString(&e, "x");
    EXPECT_STREQ(e, "x");
    EXPECT_FALSE(IsSharedEmptyString(e));
    FreeHeapString(&e);
}

TEST(ReserveCString, AllocatesRoomOnlyForNonZeroSizes) {
    char* s = nullptr;
    AssignCStringCopy(&s, "old");
    char* same = s;
    // Size 0 keeps both the block and its text.
    EXPECT_EQ(ReserveCString(&s, 0), same);
    EXPECT_STREQ(s, "old");
    char* buf = ReserveCString(&s, 100);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(s, buf);
    EXPECT_GE(malloc_usable_size(buf), (100u | 15) + 1);
    memset(buf, 'z', 111); // (100 | 15) + 1 = 112 bytes are ours
    buf[111] = 0;
    FreeHeapString(&s);
    char* shared = g_SharedEmptyString;
    ASSERT_NE(ReserveCString(&shared, 5), nullptr);
    EXPECT_FALSE(IsSharedEmptyString(shared));
    FreeHeapString(&shared);
}

TEST(FormatCString, ReplacesTheContent) {
    char* s = nullptr;
    FormatCString(&s, "%d-%s", 42, "x");
    EXPECT_STREQ(s, "42-x");
    FormatCString(&s, "%s", "a much longer text than before, to make the block grow");
    EXPECT_STREQ(s, "a much longer text than before, to make the block grow");
    FormatCString(&s, "%c", 'q');
    EXPECT_STREQ(s, "q");
    // The plain free requires FormatCString to leave a malloc block in the slot.
    free(s);
    char* shared = g_SharedEmptyString;
    FormatCString(&shared, "%u", 7u);
    EXPECT_STREQ(shared, "7");
    EXPECT_FALSE(IsSharedEmptyString(shared));
    free(shared);
    EXPECT_EQ(g_SharedEmptyString[0], 0);
}

TEST(MySprintf, UnboundedPrintMatchesTheCLibrary) {
    char buf[128], want[128];
    int n = MySprintf(buf, "%5s|%-3d|%x|%%", "ab", 7, 255u);
    int w = snprintf(want, sizeof want, "%5s|%-3d|%x|%%", "ab", 7, 255u);
    EXPECT_STREQ(buf, want);
    EXPECT_EQ(n, w);
}

TEST(StrArrayReset, FreesTheStringsAndSetsCapacityAndStep) {
    StrPtrArray a{};
    ASSERT_EQ(StrArrayReset(&a, 4, 0), 1);
    // A growth step of 0 is stored as 1.
    EXPECT_EQ(a.growthStep, 1u);
    EXPECT_EQ(a.capacity, 4u);
    EXPECT_EQ(a.count, 0u);
    ASSERT_NE(a.slots, nullptr);
    // AssignCStringCopy deals with the slot's old value, so the slot needs a valid one, here null,
    // before the first assignment.
    a.slots[0] = nullptr;
    AssignCStringCopy(&a.slots[0], "one");
    a.slots[1] = g_SharedEmptyString;
    a.slots[2] = nullptr;
    // The count covers one slot of each kind: a heap string, the shared empty string and null.
    a.count = 3;
    ASSERT_EQ(StrArrayReset(&a, 8, 3), 1); // LeakSanitizer checks "one" was freed
    EXPECT_EQ(a.growthStep, 3u);
    EXPECT_EQ(a.capacity, 8u);
    EXPECT_EQ(a.count, 0u);
    ASSERT_EQ(StrArrayReset(&a, 0, 2), 1);
    EXPECT_EQ(a.slots, nullptr);
    EXPECT_EQ(a.capacity, 0u);
    // With 8-byte pointers, 2^62 - 1 slots need more bytes than 64 bits can express.
    EXPECT_EQ(StrArrayReset(&a, ~u64(0) / 4, 1), 0); // cannot be allocated
    EXPECT_EQ(a.capacity, 0u);
    EXPECT_EQ(a.slots, nullptr);
}

} // namespace
