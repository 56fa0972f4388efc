/*
 * Drives the timed job queue with tick values the tests pass in, so no real time has to go by. A
 * job's id travels in its argument pointer; TakeAll drains what is due at a tick and turns the
 * pointers back into ids, so one comparison checks both which jobs came out and their order. Jobs
 * not yet due stay queued, which lets a test step the tick forward through the same queue.
 */
#include "service/threads/TimedJobQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void Noop(void*, ThreadJob*, FEvent*) {}

ThreadJob Job(intptr_t id) { return ThreadJob{nullptr, kJobOnWorker, Noop, reinterpret_cast<void*>(id)}; }

// Takes every job due at now, as ids.
std::vector<intptr_t> TakeAll(TimedJobQueue& q, u32 now) {
    std::vector<intptr_t> ids;
    ThreadJob job;
    while (q.TakeDue(now, &job)) ids.push_back(reinterpret_cast<intptr_t>(job.argument));
    return ids;
}

using Ids = std::vector<intptr_t>;

TEST(TimedJobQueue, ImmediateJobsInOrderThenByDueTimeNewerFirst) {
    TimedJobQueue q(nullptr);
    EXPECT_EQ(q.WaitTime(1000), INFINITE);
    q.Insert(Job(1), 0, 1000);
    q.Insert(Job(2), 500, 1000);
    q.Insert(Job(3), 0, 1000);
    q.Insert(Job(4), 500, 1000);  // same due time as 2: runs before it
    q.Insert(Job(5), 100, 1000);
    q.Insert(Job(6), 0, 1000);
    EXPECT_EQ(q.WaitTime(1000), 0u);
    EXPECT_EQ(TakeAll(q, 1000), (Ids{1, 3, 6}));
    EXPECT_EQ(q.WaitTime(1000), 100u);
    EXPECT_EQ(TakeAll(q, 1099), Ids{});
    EXPECT_EQ(TakeAll(q, 1100), Ids{5});
    // Jobs 2 and 4 are due at 1000 + 500 = 1500, so 300 ticks remain at 1200.
    EXPECT_EQ(q.WaitTime(1200), 300u);
    EXPECT_EQ(TakeAll(q, 2000), (Ids{4, 2}));
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.WaitTime(2000), INFINITE);
}

TEST(TimedJobQueue, DueTimesAcrossTheTickWrap) {
    TimedJobQueue q(nullptr);
    const u32 now = 0xFFFFFF00u;
    q.Insert(Job(1), 0x200, now);  // due 0x100 after the wrap
    q.Insert(Job(2), 0x100, now);  // due would be 0: counts as 1, still delayed
    q.Insert(Job(3), 0x80, now);
    EXPECT_EQ(TakeAll(q, 0xFFFFFF7Fu), Ids{});
    EXPECT_EQ(TakeAll(q, 0xFFFFFF80u), Ids{3});
    // The next due tick is 1, and 1 - 0xFFFFFFFF is 2 in 32-bit arithmetic.
    EXPECT_EQ(q.WaitTime(0xFFFFFFFFu), 2u);
    EXPECT_EQ(TakeAll(q, 0), Ids{});
    EXPECT_EQ(TakeAll(q, 1), Ids{2});
    EXPECT_EQ(TakeAll(q, 0x100), Ids{1});
}

TEST(TimedJobQueue, ConsumedEntriesAtTheFrontAreDropped) {
    TimedJobQueue q(nullptr);
    // 130 jobs consumed at the front; a delayed job waits behind them.
    for (intptr_t i = 0; i < 130; i++) q.Insert(Job(i), 0, 5000);
    q.Insert(Job(1000), 100, 5000);
    EXPECT_EQ(TakeAll(q, 5000).size(), 130u);
    EXPECT_EQ(q.ReadIndex(), 130u);

    testing::internal::CaptureStdout();
    q.Insert(Job(1001), 50, 5000);
    std::string out = testing::internal::GetCapturedStdout();
    // The indexes print in hex: 130 read is 82, 131 written is 83. Dropping 130 leaves job 1000,
    // and the new job makes the write index 2.
    EXPECT_EQ(out, "Remove 130 elements from Queue (QstdR=82 QstdW=83)\n");
    EXPECT_EQ(q.WriteIndex(), 2u);
    EXPECT_EQ(TakeAll(q, 5100), (Ids{1001, 1000}));

    // Fewer than 128 consumed entries stay where they are.
    for (intptr_t i = 0; i < 100; i++) q.Insert(Job(i), 0, 6000);
    EXPECT_EQ(TakeAll(q, 6000).size(), 100u);
    testing::internal::CaptureStdout();
    q.Insert(Job(7), 0, 6000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Two entries were consumed before the loop and 100 in it; with job 7 that makes 103, so
    // nothing was dropped.
    EXPECT_EQ(q.WriteIndex(), 103u);
    EXPECT_EQ(TakeAll(q, 6000), Ids{7});
}

} // namespace
