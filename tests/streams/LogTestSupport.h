#pragma once
// The settable clock of the log file tests.

#include <ctime>

#include "core/winport/WinTypes.h"

// The time the test clock reports; the day of the week is computed.
inline SYSTEMTIME g_logNow{};

inline void TestLogClock(SYSTEMTIME* now) {
    *now = g_logNow;
}

inline void SetLogNow(u16 y, u16 mo, u16 d, u16 h = 10, u16 mi = 0, u16 s = 0, u16 ms = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    const time_t t = timegm(&tm);
    std::tm out{};
    gmtime_r(&t, &out);
    g_logNow = SYSTEMTIME{y, mo, static_cast<u16>(out.tm_wday), d, h, mi, s, ms};
}
