/*
 * Exercises a wake-up primitive that holds at most one pending signal: Signal leaves it for the
 * next Wait, and a Wait that returns true uses it up. The tests check this first on one thread,
 * then with a thread that is already asleep, and last with two threads that drive each other
 * through a pair of signals.
 */
#include "core/sync/WakeSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(WakeSignal, ASignalIsKeptForTheNextWaitAndConsumedByIt) {
    WakeSignal signal;
    auto start = Clock::now();
    EXPECT_FALSE(signal.Wait(50));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
    signal.Signal();
    signal.Signal();  // no sleeper: still one signal
    EXPECT_TRUE(signal.Wait(0));
    EXPECT_FALSE(signal.Wait(0));
}

TEST(WakeSignal, WakesASleepingThread) {
    WakeSignal signal;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] { woke = signal.Wait(10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(woke.load());
    auto signalled = Clock::now();
    signal.Signal();
    sleeper.join();
    EXPECT_TRUE(woke.load());
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(5));
}

// A hand-off loop: each round one signal, one wake-up; no round is lost or
// seen twice, whichever side comes first.
TEST(WakeSignal, HandOffsBetweenTwoThreadsLoseNoSignal) {
    constexpr int kRounds = 20000;
    WakeSignal toWorker, toPoster;
    std::atomic<int> value{0};
    std::thread worker([&] {
        for (int i = 0; i < kRounds; i++) {
            ASSERT_TRUE(toWorker.Wait(10000));
            value.fetch_add(1);
            toPoster.Signal();
        }
    });
    for (int i = 0; i < kRounds; i++) {
        toWorker.Signal();
        ASSERT_TRUE(toPoster.Wait(10000)) << "round " << i;
        // The count is exact here: the worker adds before it signals toPoster, and it cannot add
        // again until the next round signals toWorker.
        ASSERT_EQ(value.load(), i + 1);
    }
    worker.join();
    EXPECT_FALSE(toWorker.Wait(0));
    EXPECT_FALSE(toPoster.Wait(0));
}

}  // namespace
