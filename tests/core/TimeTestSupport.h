#pragma once
// Helpers of the time tests: building and showing SYSTEMTIME records, and a
// fixture that sets the process's time zone (TZ) for one test.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "core/winport/WinTypes.h"

inline SYSTEMTIME St(u16 y, u16 mo, u16 d, u16 h = 0, u16 mi = 0, u16 s = 0, u16 ms = 0) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

inline SYSTEMTIME OnDay(SYSTEMTIME st, u16 dayOfWeek) {
    st.wDayOfWeek = dayOfWeek;
    return st;
}

// "2024-03-05 10:00:00.000 dow 2"
inline std::string Show(const SYSTEMTIME& st) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", st.wYear, st.wMonth,
             st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
    return buf;
}

// Sets TZ for one test and puts the previous setting back afterwards.

class LocalZoneFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("TZ");
        hadTz_ = old != nullptr;
        if (old)
            oldTz_ = old;
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Uses the zone database entry when installed, else the equivalent
    // POSIX rule (today's rules only; the cross-checks use the same setting
    // on both sides). Returns the setting, for child processes.
    static std::string Use(const char* name, const char* posixRule) {
        std::string path = std::string("/usr/share/zoneinfo/") + name;
        const char* tz = access(path.c_str(), R_OK) == 0 ? name : posixRule;
        setenv("TZ", tz, 1);
        tzset();
        return tz;
    }
    static std::string UseBerlin() { return Use("Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"); }

private:
    bool hadTz_ = false;
    std::string oldTz_;
};
