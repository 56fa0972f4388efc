#include "core/sync/FatalStop.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "DeathTesting.h"
#include "core/winport/ThreadClock.h"

namespace {

void ExitCleanly(int) { _exit(0); }

class FatalStopTest : public DeathTesting {};

} // namespace

TEST_F(FatalStopTest, EndsTheProcessWithSigabrtAndItsReason) {
    EXPECT_FATAL_STOP(FatalStop("pool header damaged"), "pool header damaged");
    EXPECT_FATAL_STOP(FatalStop(nullptr), "");
}

TEST_F(FatalStopTest, NoHandlerOfTheProgramCatchesIt) {
    // A handler that would turn the abort into a clean exit, and SIGABRT
    // blocked on top: the stop must still end in SIGABRT.
    auto withHandler = [] {
        struct sigaction sa = {};
        sa.sa_handler = ExitCleanly;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGABRT, &sa, nullptr);
        sigset_t abrt;
        sigemptyset(&abrt);
        sigaddset(&abrt, SIGABRT);
        pthread_sigmask(SIG_BLOCK, &abrt, nullptr);
        FatalStop("caught?");
    };
    EXPECT_FATAL_STOP(withHandler(), "caught\\?");
}

TEST_F(FatalStopTest, SecondThreadWaitsWhileTheFirstHoldsTheFatalMutex) {
    // The fatal mutex is taken and never released, so a thread that reaches
    // the stop behind it blocks instead of aborting on its own; the holder's
    // stop is the one that ends the process.
    auto twoStops = [] {
        LockFatalMutex();
        pthread_t other;
        pthread_create(
            &other, nullptr,
            [](void*) -> void* {
                FatalStop("second");
                return nullptr;
            },
            nullptr);
        Sleep(200);
        FatalStop("first");
    };
    EXPECT_FATAL_STOP(twoStops(), "first");
}
