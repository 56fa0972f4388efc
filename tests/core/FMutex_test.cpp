#include "core/sync/FMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DeathTesting.h"
#include "HoldingThread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Another thread holds the mutex until Release.
class Holder : public HoldingThread {
public:
    explicit Holder(FMutex& mutex)
        : HoldingThread([&mutex] { EXPECT_EQ(mutex.Lock(), 1); },
                        [&mutex] {
                            mutex.Unlock();
                            return true;
                        }) {}
};

class FMutexDeathTest : public DeathTesting {};

} // namespace

TEST(FMutex, KeepsOtherThreadsOutWhileHeld) {
    FMutex mutex;
    long counter = 0;  // deliberately not atomic: the mutex guards it
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            ASSERT_EQ(mutex.Lock(), 1);
            ++counter;
            mutex.Unlock();
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 60000);
}

TEST(FMutex, LockIfUnownedDoesNotWaitForAnotherHolder) {
    FMutex mutex;
    Holder holder(mutex);
    auto t0 = Clock::now();
    EXPECT_EQ(mutex.LockIfUnowned(), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    // Not the owner: UnlockIfOwner leaves the holder's lock alone.
    mutex.UnlockIfOwner();
    EXPECT_EQ(mutex.LockIfUnowned(), 0);

    holder.Release();
    EXPECT_EQ(mutex.LockIfUnowned(), 1);
    // The caller is now the recorded owner, so it is not unowned either.
    EXPECT_EQ(mutex.LockIfUnowned(), 0);
    EXPECT_TRUE(mutex.IsHeldByCaller());
    mutex.UnlockIfOwner();
    EXPECT_FALSE(mutex.IsHeldByCaller());

    // Free again: another thread gets it at once.
    int got = -1;
    std::thread([&] {
        got = mutex.LockIfUnowned();
        mutex.Unlock();
    }).join();
    EXPECT_EQ(got, 1);
}

TEST_F(FMutexDeathTest, MisuseEndsInTheFatalStop) {
    FMutex mutex;
    EXPECT_FATAL_STOP(mutex.Unlock(), "FMutex unlocked without an owner");
    auto doubleUnlock = [&] {
        mutex.Lock();
        mutex.Unlock();
        mutex.Unlock();
    };
    EXPECT_FATAL_STOP(doubleUnlock(), "FMutex unlocked without an owner");
    auto relock = [&] {
        mutex.Lock();
        mutex.Lock();
    };
    EXPECT_FATAL_STOP(relock(), "FMutex locked again by its holder");

    Holder holder(mutex);
    EXPECT_FATAL_STOP(mutex.Unlock(), "FMutex unlocked by a thread that does not hold it");
}
