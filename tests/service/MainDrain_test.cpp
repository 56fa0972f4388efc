#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/main/Main.h"

namespace {

TEST(MainDrain, WaitsForTheLastSessionOrGivesUp) {
    Main& m = g_main;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(m.StopListeningAndDrain(30000));  // nothing runs: at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    Main::SetRunState(kRunDraining);
    m.SessionStarted();
    m.SessionStarted();
    // A session that does not end: the drain gives up after its time.
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.StopListeningAndDrain(300));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

    // Both end on another thread: the last one wakes the drain.
    std::thread sessions([&] {
        m.SessionEnded();
        m.SessionEnded();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(m.StopListeningAndDrain(60000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    sessions.join();
    EXPECT_EQ(m.GetRunningSessions(), 0u);
    Main::SetRunState(kRunNormal);
}

// The session that asks for the drain is not waited for: alone it returns
// at once; with another one it waits for that one's end.
TEST(MainDrain, TheCallersOwnSessionIsNotWaitedFor) {
    Main& m = g_main;
    Main::SetRunState(kRunDraining);
    m.SessionStarted();  // the caller's
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(m.StopListeningAndDrain(60000, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    m.SessionStarted();
    EXPECT_FALSE(m.StopListeningAndDrain(300, 1));
    std::thread other([&] { m.SessionEnded(); });
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(m.StopListeningAndDrain(60000, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    other.join();
    m.SessionEnded();
    EXPECT_EQ(m.GetRunningSessions(), 0u);
    Main::SetRunState(kRunNormal);
}

} // namespace
