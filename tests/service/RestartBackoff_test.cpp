#include "service/framework/RestartBackoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RestartBackoff, DoublesUpToAMinuteAndCalmsDownAfterTenQuietMinutes) {
    RestartBackoff backoff;
    u64 now = 5000000;
    std::vector<u32> delays;
    for (int i = 0; i < 10; i++) {
        RestartBackoff::Decision d = backoff.Next(now);
        delays.push_back(d.delayMs);
        // The restarted service dies again a little after its restart.
        now += d.delayMs + 2000;
    }
    EXPECT_EQ(delays, (std::vector<u32>{500, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    // A service that stayed up for ten minutes starts the count afresh.
    now += RestartBackoff::kWindowMs;
    EXPECT_EQ(backoff.Next(now).delayMs, 500u);
}

TEST(RestartBackoff, FiveRestartsWithinTenMinutesRaiseOneAlert) {
    RestartBackoff backoff;
    u64 now = 1000;
    std::vector<bool> alerts;
    for (int i = 0; i < 7; i++) {
        RestartBackoff::Decision d = backoff.Next(now);
        alerts.push_back(d.alert);
        if (i == 4) {
            EXPECT_EQ(d.recentCount, 5u);
        }
        now += 10000;
    }
    EXPECT_EQ(alerts, (std::vector<bool>{false, false, false, false, true, false, false}));

    // Spread out: never five within ten minutes, no alert.
    RestartBackoff calm;
    now = 1000;
    for (int i = 0; i < 12; i++) {
        EXPECT_FALSE(calm.Next(now).alert) << i;
        now += 160000;
    }

    // Still failing ten minutes after the first alert: one more.
    now = 50000000;
    RestartBackoff failing;
    int raised = 0;
    for (int i = 0; i < 40; i++) {
        if (failing.Next(now).alert) raised++;
        now += 30000;
    }
    EXPECT_EQ(raised, 2);
}

}  // namespace
