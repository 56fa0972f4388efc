#include "core/sync/CrashGuard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>

namespace {

// Faults the way a damaged pointer does. Kept out of the sanitizers' null
// check so that the fault reaches the signal handler.
__attribute__((noinline, no_sanitize("undefined"))) int ReadThrough(volatile int* pointer) { return *pointer; }

int ReadNull() { return ReadThrough(nullptr); }

// A page that exists but cannot be read: a fault away from address 0.
volatile int* ProtectedPage() {
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<volatile int*>(page);
}

// Guarded work, armed in this frame; the work runs in a deeper call.
int GuardedCall(int (*work)()) {
    if (EnterCrashGuard() != 0)
        return -1;
    int value = work();
    LeaveCrashGuard();
    return value;
}

int ReadProtected() { return ReadThrough(ProtectedPage()); }
int NoFault() { return 7; }

TEST(CrashGuard, FaultReturnsMinusOneAndTheProcessGoesOn) {
    struct Case { const char* name; int (*work)(); int want; };
    const Case cases[] = {
        {"null", ReadNull, -1},
        {"protected page", ReadProtected, -1},
        {"no fault", NoFault, 7},
    };
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases)
            EXPECT_EQ(c.want, GuardedCall(c.work)) << c.name << " round " << round;
    // Every guard was freed or left: a stray record would catch this fault
    // below and jump into a dead frame.
    EXPECT_DEATH(ReadNull(), "");
}

TEST(CrashGuard, NestedGuardsCatchInnermostFirst) {
    volatile int steps = 0;
    volatile int innerResult = 0;
    int outer = EnterCrashGuard();
    if (outer == 0) {
        steps = 1;
        innerResult = GuardedCall(ReadNull); // caught by the inner guard
        steps = 2;
        ReadProtected(); // the outer guard is still armed and catches this
        steps = 3;
        LeaveCrashGuard();
    }
    EXPECT_EQ(-1, innerResult);
    EXPECT_EQ(-1, outer);
    EXPECT_EQ(2, steps);
}

TEST(CrashGuard, LeaveWithoutGuardChangesNothing) {
    LeaveCrashGuard();
    ASSERT_EQ(0, EnterCrashGuard());
    LeaveCrashGuard();
    LeaveCrashGuard();
    EXPECT_EQ(-1, GuardedCall(ReadNull));
}

TEST(CrashGuard, GuardsArePerThread) {
    // Thread A arms a guard and waits; thread B faults under its own guard.
    // B's guard catches it and A's guard stays armed and catches A's fault.
    std::atomic<int> stage{0};
    int resultA = 0, resultB = 0;
    std::thread a([&] {
        int rc = EnterCrashGuard();
        if (rc == 0) {
            stage = 1;
            while (stage.load() != 2)
                std::this_thread::yield();
            ReadNull();
            LeaveCrashGuard();
        }
        resultA = rc;
    });
    std::thread b([&] {
        while (stage.load() != 1)
            std::this_thread::yield();
        resultB = GuardedCall(ReadProtected);
        stage = 2;
    });
    b.join();
    a.join();
    EXPECT_EQ(-1, resultB);
    EXPECT_EQ(-1, resultA);
}

TEST(CrashGuard, ManyThreadsFaultAtOnce) {
    constexpr int kThreads = 4, kRounds = 200;
    std::atomic<int> caught{0};
    std::thread threads[kThreads];
    for (auto& t : threads)
        t = std::thread([&] {
            for (int i = 0; i < kRounds; ++i)
                if (GuardedCall(i % 2 ? ReadNull : ReadProtected) == -1)
                    ++caught;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(kThreads * kRounds, caught.load());
}

TEST(CrashGuardDeathTest, FaultWithoutGuardEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler is installed by an earlier guard.
    ASSERT_EQ(-1, GuardedCall(ReadNull));
    EXPECT_DEATH(ReadNull(), "");
    // A guard of another thread does not catch this thread's fault.
    EXPECT_DEATH(
        {
            std::atomic<bool> armed{false};
            std::thread holder([&] {
                if (EnterCrashGuard() == 0) {
                    armed = true;
                    for (;;)
                        pause();
                }
            });
            while (!armed)
                std::this_thread::yield();
            ReadNull();
            holder.join();
        },
        "");
}

} // namespace
