#include <gtest/gtest.h>

#include "service/log/LogThrottle.h"

namespace {

// A flood costs one line per interval, and the line after a quiet spell
// tells how many were left out.
TEST(LogThrottle, OneLinePerIntervalWithTheCountLeftOut) {
    LogThrottle throttle(60);
    struct Step {
        u32 now;
        bool pass;
        u32 unlogged;  // checked when it passes
    } steps[] = {
        {1000, true, 0}, {1000, false, 0}, {1030, false, 0}, {1059, false, 0},
        {1060, true, 3}, {1061, false, 0}, {2000, true, 1}, {2000, false, 0},
    };
    u32 seen = 0;
    for (const Step& s : steps) {
        u32 unlogged = 12345;
        EXPECT_EQ(throttle.Pass(s.now, &unlogged), s.pass) << s.now << " #" << seen;
        if (s.pass) {
            EXPECT_EQ(unlogged, s.unlogged) << s.now;
        }
        ++seen;
    }
    EXPECT_EQ(throttle.GetEvents(), 8u);
    throttle.Reset();
    u32 unlogged = 7;
    EXPECT_TRUE(throttle.Pass(2001, &unlogged));
    EXPECT_EQ(unlogged, 0u);
}

}  // namespace
