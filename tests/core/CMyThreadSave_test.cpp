/*
 * Tests a recursive lock that supports time-outs, takeover from a holder thread that has ended,
 * extra events that abort a wait, and a report of stalled waits. Because the owning thread can
 * always lock again, contention has to come from a second thread: LockOnOtherThread makes one
 * attempt, and Holder keeps the lock until told to let go. The last tests put several threads in
 * competition and count overlaps inside the lock.
 */
#include "core/sync/CMyThreadSave.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "HoldingThread.h"
#include "core/sync/WinportStore.h"

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Runs Lock on a thread of its own and hands back the result.
bool LockOnOtherThread(CMyThreadSave& lock, i32 timeoutMs, bool unlockAfter = true) {
    // The async policy matters: a deferred call would run inside get on the calling thread, where
    // a recursive lock succeeds. With unlockAfter false the lock is not released, which the tests
    // use just for locks without handles.
    return std::async(std::launch::async, [&] {
               bool got = lock.Lock(timeoutMs);
               if (got && unlockAfter) {
                   EXPECT_TRUE(lock.Unlock());
               }
               return got;
           })
        .get();
}

// Another thread holds the lock until Release, which reports whether its
// Unlock succeeded.
class Holder : public HoldingThread {
public:
    explicit Holder(CMyThreadSave& lock)
        : HoldingThread([&lock] { EXPECT_TRUE(lock.Lock(0)); }, [&lock] { return lock.Unlock(); }) {}
};

} // namespace

TEST(CMyThreadSave, WithoutHandlesItDoesNotLock) {
    // Without handles nothing is tracked, so Lock and Unlock succeed for any thread, even while
    // another one has locked.
    CMyThreadSave lock(false);
    EXPECT_TRUE(lock.Lock());
    EXPECT_TRUE(LockOnOtherThread(lock, 0, false));
    EXPECT_TRUE(lock.Unlock());
    EXPECT_TRUE(lock.Unlock());

    // Closing a created lock brings it back to that state.
    CMyThreadSave closed(true);
    // The lock is held when it is closed, so the other thread could not get in if any of the old
    // state survived.
    ASSERT_TRUE(closed.Lock());
    closed.Close();
    EXPECT_TRUE(LockOnOtherThread(closed, 0, false));
}

TEST(CMyThreadSave, RecursionNeedsAsManyUnlocks) {
    CMyThreadSave lock(true);
    EXPECT_FALSE(lock.Unlock()) << "nobody holds it";
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(lock.Lock());
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(lock.Unlock());
        // Three locks less one or two unlocks leave at least one level, so another thread still
        // has to time out.
        EXPECT_FALSE(LockOnOtherThread(lock, 50)) << "after " << i + 1 << " unlocks";
    }
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.Unlock(); }).get())
        << "a thread that does not hold it cannot unlock it";
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(lock.Unlock()) << "fourth unlock";
    EXPECT_TRUE(LockOnOtherThread(lock, 5000));
    EXPECT_TRUE(lock.Lock(0)) << "free again after the other thread's unlock";
    EXPECT_TRUE(lock.Unlock());
}

TEST(CMyThreadSave, WaiterTimesOutAndTheHolderKeepsTheLock) {
    // The takeover flag must make no difference while the holder thread is alive, so the same
    // expectations run with and without it.
    for (bool takeover : {false, true}) {
        CMyThreadSave lock(true);
        // A limit of -1 in the call below selects this default, so the wait should last about 500
        // ms.
        lock.SetDefaultTimeout(500);
        lock.SetTakeover(takeover);
        Holder holder(lock);
        auto t0 = Clock::now();
        EXPECT_FALSE(LockOnOtherThread(lock, -1)) << "takeover " << takeover;
        long ms = ElapsedMs(t0);
        // The lower bound gives 10 ms of slack for clock granularity; the upper one is wide so
        // that a busy machine does not fail the test.
        EXPECT_GE(ms, 490) << "takeover " << takeover;
        EXPECT_LT(ms, 5000) << "takeover " << takeover;
        EXPECT_TRUE(holder.Release()) << "takeover " << takeover << ": the holder still owned it";
        EXPECT_TRUE(LockOnOtherThread(lock, 5000)) << "takeover " << takeover;
    }
}

namespace {

struct StallRecord {
    // The fields are atomic because the reporter runs on the waiting thread and the test thread
    // reads them.
    std::atomic<int> calls{0};
    std::atomic<const CMyThreadSave*> lock{nullptr};
    std::atomic<u32> holder{0};
    std::atomic<u32> waited{0};
};
StallRecord g_stalls;

void RecordStall(const CMyThreadSave* lock, u32 holder, u32 waitedMs) {
    g_stalls.lock = lock;
    g_stalls.holder = holder;
    g_stalls.waited = waitedMs;
    // Counted last, so a reader that sees the new count also sees the other fields filled in.
    g_stalls.calls++;
}

} // namespace

TEST(CMyThreadSave, TimedOutWaitersReportTheStall) {
    CMyThreadSave lock(true);
    Holder holder(lock);
    g_stalls.calls = 0;
    // The reporter is static and so shared by the locks in the process; it is reset right after
    // the wait to keep other tests unaffected.
    CMyThreadSave::SetStallReporter(RecordStall);
    EXPECT_FALSE(LockOnOtherThread(lock, 50));
    CMyThreadSave::SetStallReporter(nullptr);
    EXPECT_EQ(g_stalls.calls.load(), 1);
    EXPECT_EQ(g_stalls.lock.load(), &lock);
    EXPECT_NE(g_stalls.holder.load(), 0u);
    EXPECT_EQ(g_stalls.waited.load(), 50u);

    // Without a reporter the stall goes to standard error.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(LockOnOtherThread(lock, 50));
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("waited 50 ms"), std::string::npos) << text;
    EXPECT_EQ(g_stalls.calls.load(), 1);
    EXPECT_TRUE(holder.Release());
}

TEST(CMyThreadSave, TakeoverFreesALockWhoseHolderExited) {
    CMyThreadSave lock(true);
    lock.SetTakeover(true);
    // The thread ends without unlocking, and join makes sure it is gone before anyone waits for
    // the lock.
    std::thread([&] { ASSERT_TRUE(lock.Lock()); }).join();

    // A waiter without the flag only times out.
    lock.SetTakeover(false);
    EXPECT_FALSE(LockOnOtherThread(lock, 200));

    lock.SetTakeover(true);
    auto t0 = Clock::now();
    ASSERT_TRUE(lock.Lock(200));
    EXPECT_LT(ElapsedMs(t0), 5000);
    // Taken over cleanly: one level, and the lock works normally afterwards.
    EXPECT_FALSE(LockOnOtherThread(lock, 50));
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(lock.Unlock());
    EXPECT_TRUE(LockOnOtherThread(lock, 5000));
}

TEST(CMyThreadSave, ExtraEventAbortsTheWait) {
    // Manual reset and initially not set: once set it stays set, so the waiter sees it even when
    // it starts waiting after SetEvent.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop, nullptr);
    {
        CMyThreadSave lock(false);
        ASSERT_TRUE(lock.Create(1, stop));
        Holder holder(lock);
        std::promise<void> started;
        auto ready = started.get_future();
        auto waiter = std::async(std::launch::async, [&] {
            started.set_value();
            auto t0 = Clock::now();
            bool got = lock.Lock();  // no time-out limit
            return std::make_pair(got, ElapsedMs(t0));
        });
        // This shows that the waiter thread runs, not that it is already inside Lock. Either order
        // works because the event stays set.
        ready.wait();
        ASSERT_TRUE(SetEvent(stop));
        auto [got, ms] = waiter.get();
        EXPECT_FALSE(got);
        EXPECT_LT(ms, 5000);
        EXPECT_TRUE(holder.Release());

        // Free lock and set stop event: the lock event comes first.
        EXPECT_TRUE(LockOnOtherThread(lock, 0));
    }
    // The lock does not close the caller's events.
    EXPECT_TRUE(SetEvent(stop));
    EXPECT_TRUE(CloseHandle(stop));
}

TEST(CMyThreadSave, CreateAgainStartsFree) {
    CMyThreadSave lock(true);
    ASSERT_TRUE(lock.Lock());
    // Creating again while this thread holds the lock drops the old ownership, so the unlock after
    // it must fail.
    ASSERT_TRUE(lock.Create(0));
    EXPECT_FALSE(lock.Unlock()) << "the new lock has no holder";
    EXPECT_TRUE(LockOnOtherThread(lock, 0));
}

TEST(CMyThreadSave, NeverTwoThreadsInsideEvenWithShortTimeoutsAndTakeover) {
    // Short time-outs under contention with the takeover flag set: many
    // Locks fail, but each one that succeeds is alone inside.
    CMyThreadSave lock(true);
    lock.SetTakeover(true);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long entered = 0;  // changed only inside the lock
    auto work = [&]() -> int {
        int mine = 0;
        for (int i = 0; i < 300; ++i) {
            if (!lock.Lock(1))
                continue;
            EXPECT_TRUE(lock.Lock(1)) << "recursion never waits";
            // fetch_add returns the earlier value, so anything but 0 means another thread was
            // inside at the same time.
            if (inside.fetch_add(1) != 0)
                overlaps.fetch_add(1);
            ++entered;
            ++mine;
            std::this_thread::yield();
            inside.fetch_sub(1);
            EXPECT_TRUE(lock.Unlock());
            EXPECT_TRUE(lock.Unlock());
        }
        return mine;
    };
    auto a = std::async(std::launch::async, work);
    auto b = std::async(std::launch::async, work);
    auto c = std::async(std::launch::async, work);
    long total = a.get() + b.get() + c.get();
    EXPECT_EQ(overlaps.load(), 0);
    // entered is a plain long. If two threads were inside together an increment could be lost, and
    // the sum would fall short of the successes counted per thread.
    EXPECT_EQ(entered, total);
    // Guards against a run in which every Lock failed, where the checks above would hold without
    // testing anything.
    EXPECT_GT(total, 0);
}

TEST(CMyThreadSave, WaitersWithoutTimeLimitAreAllWokenUnderContention) {
    // Waiters that sleep without a limit hand the lock on: a lost wake-up
    // leaves a thread asleep for ever, which the bounded wait below reports.
    CMyThreadSave lock(true);
    // Here -1 as the default removes the limit, so Lock without an argument must not return false.
    lock.SetDefaultTimeout(-1);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long entered = 0;  // changed only inside the lock
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!lock.Lock()) {
                ADD_FAILURE() << "a wait without a limit failed";
                return;
            }
            if (inside.fetch_add(1) != 0)
                overlaps.fetch_add(1);
            ++entered;
            if (i % 16 == 0)
                std::this_thread::yield();  // let the others queue up behind it
            inside.fetch_sub(1);
            EXPECT_TRUE(lock.Unlock());
        }
    };
    std::future<void> workers[kThreads];
    for (auto& worker : workers)
        worker = std::async(std::launch::async, work);
    for (auto& worker : workers)
        ASSERT_EQ(worker.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "a waiter never woke";
    EXPECT_EQ(overlaps.load(), 0);
    // 4 threads of 2000 rounds each make 8000 entries, none of them lost or failed.
    EXPECT_EQ(entered, long{kThreads} * kRounds);
    EXPECT_TRUE(LockOnOtherThread(lock, 0)) << "free at the end";
}
