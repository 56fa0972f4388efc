/*
 * Checks that FormatLocalTimeShort writes the current local time as day.month.year hour:minute, by
 * comparing it with strftime's text.
 */
#include "core/winport/LocalTimeText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

std::string LibcNow() {
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &local);
    return buf;
}

TEST(FormatLocalTimeShort, MatchesTheCLibraryLocalTime) {
    // A minute may turn between the readings: accept either side.
    std::string before = LibcNow();
    char out[20];
    // With the buffer full of '#', the 16-character length also proves that the function writes
    // its own terminator.
    memset(out, '#', sizeof out);
    EXPECT_EQ(FormatLocalTimeShort(out), out);
    std::string after = LibcNow();
    std::string got = out;
    EXPECT_EQ(got.size(), 16u);
    EXPECT_TRUE(got == before || got == after) << got << " vs " << before << " / " << after;
}

} // namespace
