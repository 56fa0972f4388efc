/*
 * Interrupts a sleeping thread with five signals about 20 ms apart and checks that do_usleep(250)
 * still lasts at least 250 milliseconds.
 */
#include "core/winport/DoUsleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

// An empty handler is needed: SIGUSR1 would end the process by default, and an ignored signal
// would not interrupt the sleep.
void IgnoreSignal(int) {}

TEST(DoUsleep, SleepsTheFullTimeThroughSignals) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    pthread_t sleeper = pthread_self();
    auto start = std::chrono::steady_clock::now();
    std::thread interrupter([sleeper] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    do_usleep(250);
    auto slept = std::chrono::steady_clock::now() - start;
    // Joined before the old action returns, so no late signal meets it.
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(250));
}

} // namespace
