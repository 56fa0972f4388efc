#include "core/sync/FEvent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long EventElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

} // namespace

TEST(FEvent, WaitZeroReportsTheFlagAndResetsOnlyAutomaticEvents) {
    struct Case {
        const char* name;
        i32 manual;
        u32 secondLook;  // Wait(0) after a first Wait(0) found the flag set
    } cases[] = {{"automatic", 0, 0}, {"manual", 1, 1}};
    for (const Case& c : cases) {
        FEvent event(c.manual);
        EXPECT_EQ(event.Wait(0), 0u) << c.name << ": new event is clear";
        EXPECT_EQ(event.Set(), 1) << c.name;
        EXPECT_EQ(event.Wait(0), 1u) << c.name;
        EXPECT_EQ(event.Wait(0), c.secondLook) << c.name;
        EXPECT_EQ(event.Reset(), 1) << c.name;
        EXPECT_EQ(event.Wait(0), 0u) << c.name << ": after Reset";
    }
}

TEST(FEvent, TimedWaitOnAClearEventTimesOut) {
    FEvent event(0);
    auto t0 = Clock::now();
    EXPECT_EQ(event.Wait(100), 0u);
    long ms = EventElapsedMs(t0);
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 3000);

    // Milliseconds carried into seconds: a wait across a second boundary.
    t0 = Clock::now();
    EXPECT_EQ(event.Wait(1250), 0u);
    ms = EventElapsedMs(t0);
    EXPECT_GE(ms, 1240);
    EXPECT_LT(ms, 5000);
}

TEST(FEvent, SetFromAnotherThreadWakesTheWaiter) {
    for (u32 limit : {INFINITE, 60000u}) {
        FEvent event(0);
        std::promise<void> started;
        auto ready = started.get_future();
        auto waiter = std::async(std::launch::async, [&] {
            started.set_value();
            auto t0 = Clock::now();
            u32 got = event.Wait(limit);
            return std::make_pair(got, EventElapsedMs(t0));
        });
        ready.wait();
        event.Set();
        auto [got, ms] = waiter.get();
        EXPECT_EQ(got, 1u) << "limit " << limit;
        EXPECT_LT(ms, 10000) << "limit " << limit << ": woken, not timed out";
        EXPECT_EQ(event.Wait(0), 0u) << "limit " << limit << ": consumed by the waiter";
    }
}

TEST(FEvent, ManualResetReleasesEveryWaiter) {
    FEvent event(1);
    std::vector<std::future<u32>> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.push_back(std::async(std::launch::async, [&] { return event.Wait(INFINITE); }));
    event.Set();
    for (auto& w : waiters)
        EXPECT_EQ(w.get(), 1u);
    EXPECT_EQ(event.Wait(0), 1u);
}

TEST(FEvent, AutomaticResetIsConsumedExactlyOnce) {
    FEvent event(0);
    std::vector<std::future<u32>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::async(std::launch::async, [&] { return event.Wait(1500); }));
    event.Set();
    u32 total = 0;
    for (auto& w : waiters)
        total += w.get();
    // Whichever waiters ran in time, one Set yields one 1 in all.
    total += event.Wait(0);
    EXPECT_EQ(total, 1u);
}

// A waiter may destroy the event as soon as its wait returns, while the
// setter is still inside Set: Set must not touch the event after the flag
// is visible (the address sanitizer reports any such read).
TEST(FEvent, AWaiterMayDestroyTheEventOnceItsWaitReturns) {
    for (i32 manual : {0, 1}) {
        for (int round = 0; round < 500; round++) {
            FEvent* event = new FEvent(manual);
            std::thread waiter([event] {
                EXPECT_EQ(event->Wait(INFINITE), 1u);
                delete event;
            });
            // Half the rounds set before the waiter sleeps, half after.
            if (round % 2 != 0) std::this_thread::yield();
            event->Set();
            waiter.join();
        }
    }
}

// A Reset between two sets leaves sleepers waiting for the next Set: none
// is lost, and none returns on the cleared flag.
TEST(FEvent, ResetKeepsSleepersForTheNextSet) {
    FEvent event(1);
    std::vector<std::future<u32>> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.push_back(std::async(std::launch::async, [&] { return event.Wait(INFINITE); }));
    // Time for the waiters to fall asleep, so that the Reset meets sleepers
    // (were they still awake, the case would pass without testing them).
    EXPECT_EQ(event.Wait(50), 0u);
    event.Reset();
    // A look only: a timed wait here would announce a sleeper of its own.
    EXPECT_EQ(event.Wait(0), 0u);
    event.Set();
    for (auto& w : waiters) EXPECT_EQ(w.get(), 1u);
}
