#include "scan/scanner/ScanQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "scan/scanner/ScanJob.h"

// Producers and consumers in every proportion: each request comes out
// exactly once, none is left behind, and no consumer sleeps through a
// request (a lost wake-up hangs the test until ctest's time-out).
TEST(ScanQueue, EveryRequestIsTakenOnceByWhicheverConsumerIsIdle) {
    struct Case {
        int producers, consumers, perProducer;
    } cases[] = {{1, 1, 2000}, {8, 2, 500}, {2, 8, 2000}, {6, 6, 500}};
    for (const Case& c : cases) {
        ScanQueue queue;
        const int total = c.producers * c.perProducer;
        std::vector<ScanRequest> requests(static_cast<size_t>(total));
        std::vector<std::atomic<int>> taken(static_cast<size_t>(total));
        std::atomic<int> remaining{total};
        std::vector<std::thread> consumers;
        for (int i = 0; i < c.consumers; i++) {
            consumers.emplace_back([&] {
                while (ScanRequest* request = queue.Pop()) {
                    taken[static_cast<size_t>(request - requests.data())]++;
                    remaining--;
                }
            });
        }
        std::vector<std::thread> producers;
        for (int p = 0; p < c.producers; p++) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < c.perProducer; i++) {
                    EXPECT_TRUE(queue.Push(&requests[static_cast<size_t>(p * c.perProducer + i)]));
                    // Let the consumers fall idle now and then, so that
                    // pushes meet sleeping consumers too.
                    if (i % 64 == 0) std::this_thread::yield();
                }
            });
        }
        for (std::thread& t : producers) t.join();
        while (remaining.load() != 0) std::this_thread::yield();
        EXPECT_EQ(queue.GetWaiting(), 0u);
        // Close releases every consumer asleep on the empty queue.
        queue.Close();
        for (std::thread& t : consumers) t.join();
        int wrong = 0;
        for (auto& count : taken) wrong += count.load() != 1;
        EXPECT_EQ(wrong, 0) << c.producers << " producers, " << c.consumers << " consumers";
    }
}

TEST(ScanQueue, AClosedQueueRefusesRequestsAndReleasesConsumers) {
    ScanQueue queue;
    std::atomic<int> released{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; i++)
        consumers.emplace_back([&] {
            EXPECT_EQ(queue.Pop(), nullptr);
            released++;
        });
    queue.Close();
    for (std::thread& t : consumers) t.join();
    EXPECT_EQ(released.load(), 4);
    ScanRequest request;
    EXPECT_FALSE(queue.Push(&request));
    EXPECT_EQ(queue.Pop(), nullptr);
}
