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

}  // namespace
