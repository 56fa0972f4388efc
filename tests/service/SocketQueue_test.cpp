#include "service/listen/SocketQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "service/listen/AcceptedSession.h"

namespace {

TEST(SocketQueue, KeepsOrderAcrossWrapAroundWithAWaitingConsumer) {
    SocketQueue queue;
    constexpr int kCount = 5000;  // more than twice around the 2048 slots
    std::vector<AcceptedSession> records(kCount);
    std::vector<AcceptedSession*> got;
    std::thread consumer([&] {
        SocketQueue::Waiter waiter;
        for (int i = 0; i < kCount; ++i) got.push_back(queue.Pop(waiter));
        queue.Leave(waiter);
    });
    for (int i = 0; i < kCount; ++i) {
        queue.Push(&records[i]);
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the consumer catch up and wait
    }
    consumer.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], &records[i]) << "position " << i;
    EXPECT_EQ(queue.GetWaiting(), 0u);
}

TEST(SocketQueue, FullQueueHoldsTheProducerUntilOneIsTaken) {
    SocketQueue queue;
    std::vector<AcceptedSession> records(SocketQueue::kSlots + 1);
    for (u32 i = 0; i < SocketQueue::kSlots; ++i) queue.Push(&records[i]);
    EXPECT_EQ(queue.GetWaiting(), SocketQueue::kSlots);

    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        queue.Push(&records[SocketQueue::kSlots]);
        pushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(pushed.load()) << "a full queue took one more";

    SocketQueue::Waiter waiter;
    EXPECT_EQ(queue.Pop(waiter), &records[0]);
    producer.join();  // room again: the push completes
    EXPECT_TRUE(pushed.load());
    for (u32 i = 1; i <= SocketQueue::kSlots; ++i) ASSERT_EQ(queue.Pop(waiter), &records[i]) << i;
    queue.Leave(waiter);
}

// A consumer that already waits is woken by the push of its record, not by
// the one-second fallback of its wait: ten hand-overs to a waiting consumer
// take far less than the ten seconds the fallback alone would need.
TEST(SocketQueue, PushWakesTheWaitingConsumer) {
    SocketQueue queue;
    constexpr int kRounds = 10;
    std::vector<AcceptedSession> records(kRounds);
    std::atomic<int> popped{0};
    std::thread consumer([&] {
        SocketQueue::Waiter waiter;
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(queue.Pop(waiter), &records[i]) << "round " << i;
            popped.store(i + 1);
        }
        queue.Leave(waiter);
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        while (popped.load() < i) std::this_thread::yield();
        // Give the consumer time to be inside its wait for the next record.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue.Push(&records[i]);
    }
    consumer.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << "hand-overs waited for the fallback instead of the wake-up";
}

}  // namespace
