/*
 * Checks the digit grouping and the one-line report of a set of counters. Counters are set up by a
 * name list ended by a null pointer or by a plain count, changed directly through slots, and then
 * read back from captured standard output. Because the destructor prints too, inner scopes decide
 * which capture receives its line.
 */
#include "core/schedule/CTimingStats.h"

#include <gtest/gtest.h>

namespace {

TEST(CTimingStats, GroupsDigitsByThree) {
    struct Case {
        u64 value;
        const char* want;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1.000"},
        {1001, "1.001"},
        {12345, "12.345"},
        {1234567, "1.234.567"},
        {100000, "100.000"},
        {18446744073709551615ull, "18.446.744.073.709.551.615"},
    };
    for (const Case& c : cases) {
        // The largest value needs 20 digits, 6 dots and the terminator, exactly 27 characters.
        char buf[27];
        EXPECT_STREQ(CTimingStats::GroupDigits(c.value, buf), c.want) << c.value;
    }
}

TEST(CTimingStats, PrintsNamedAndNumberedSlots) {
    static const char* const names[] = {"parse", "scan", "write", nullptr};
    {
        CTimingStats t;
        ASSERT_TRUE(t.InitNames(names));
        ASSERT_EQ(t.count, 3u);
        t.slots[0] += 1234567;
        t.slots[2] = 1000;
        testing::internal::CaptureStdout();
        t.Print();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "parse: 1.234.567, scan: 0, write: 1.000\n");

        // A second Init on the same object drops the names and the old values: slot 0 held 1234567
        // and now prints 0.
        ASSERT_TRUE(t.Init(2));
        EXPECT_EQ(t.names, nullptr);
        t.slots[1] = 42;
        testing::internal::CaptureStdout();
        t.Print();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "0: 0, 1: 42\n");
        // The destructor prints the line once more.
        testing::internal::CaptureStdout();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0: 0, 1: 42\n");

    testing::internal::CaptureStdout();
    {
        CTimingStats empty;
        empty.Print();
        // Print before Init and the destructor after Init(0) together give one newline.
        ASSERT_TRUE(empty.Init(0));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
}

} // namespace
