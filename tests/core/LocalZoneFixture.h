#pragma once
// Test fixture that lets a test set the process's time zone (TZ) and puts
// the previous setting back afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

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
