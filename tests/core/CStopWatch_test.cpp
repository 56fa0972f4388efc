#include "core/schedule/CStopWatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/winport/ThreadClock.h"

namespace {

// Parses "s.mmm" into milliseconds; -1 when the text has another shape.
long long Ms(const char* text) {
    unsigned s = 0, ms = 0;
    int end = 0;
    if (sscanf(text, "%u.%3u%n", &s, &ms, &end) != 2 || text[end] != 0 ||
        strlen(strchr(text, '.')) != 4)
        return -1;
    return s * 1000LL + ms;
}

TEST(CStopWatch, ElapsedAndLapMeasureFromStartAndLastMark) {
    CStopWatch w;
    w.Start();
    EXPECT_EQ(w.start, w.lastMark);
    // Move the marks back instead of sleeping: 1.5 s since start, 61.001 s
    // since the last mark.
    w.start -= 1500;
    long long elapsed = Ms(w.Elapsed());
    EXPECT_GE(elapsed, 1500);
    EXPECT_LT(elapsed, 1500 + 5000);
    EXPECT_GE(w.ElapsedMs(), 1500u);
    w.lastMark -= 61001;
    long long lap = Ms(w.Lap());
    EXPECT_GE(lap, 61001);
    EXPECT_LT(lap, 61001 + 5000);
    // The lap restarted the mark.
    EXPECT_LT(Ms(w.Lap()), 5000);
}

TEST(CStopWatch, ClockSetBackGivesZero) {
    CStopWatch w;
    w.Start();
    w.start += 3600 * 1000;
    w.lastMark = w.start;
    EXPECT_STREQ(w.Elapsed(), "0.000");
    w.lastMark += 3600 * 1000;
    EXPECT_STREQ(w.Lap(), "0.000");
    EXPECT_EQ(w.ElapsedMs(), 0u);
}

} // namespace
