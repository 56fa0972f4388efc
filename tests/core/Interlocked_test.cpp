/*
 * Pins down what the interlocked operations return on one thread, then lets several threads work
 * on the same variables to show that no update is lost. Both threaded tests go through RunThreads,
 * which returns after the last join, so totals are read when nothing writes any more. The expected
 * totals follow from kThreads * kRounds, 80000.
 */
#include "core/sync/Interlocked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 20000;

// Each thread gets its own copy of body and its index; the lambdas capture by reference, so their
// variables are still shared. Joining here also keeps the caller's locals alive for the threads.
template <typename Body>
void RunThreads(Body body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(body, t);
    for (auto& t : threads)
        t.join();
}

TEST(Interlocked, SingleThreadResults) {
    volatile i32 v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    // Increment and decrement return the new value, the exchange forms the old one: adding -7 to 5
    // returns 5 and leaves -2.
    EXPECT_EQ(InterlockedExchangeAdd(&v, -7), 5);
    EXPECT_EQ(v, -2);
    EXPECT_EQ(InterlockedExchange(&v, 40), -2);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 39), 40) << "no match: old value, nothing stored";
    EXPECT_EQ(v, 40);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 40), 40);
    EXPECT_EQ(v, 1);
    v = INT32_MAX;
    EXPECT_EQ(InterlockedIncrement(&v), INT32_MIN) << "wraps like the machine";

    // From 2^32 - 1 the increment must carry into the upper half.
    volatile i64 w = 0xFFFFFFFFll;
    EXPECT_EQ(InterlockedIncrement64(&w), 0x100000000ll);
    EXPECT_EQ(InterlockedDecrement64(&w), 0xFFFFFFFFll);
    EXPECT_EQ(InterlockedExchangeAdd64(&w, 0x100000000ll), 0xFFFFFFFFll);
    EXPECT_EQ(w, 0x1FFFFFFFFll);

    int a = 0, b = 0;
    void* volatile p = &a;
    EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &a), &b);
    EXPECT_EQ(p, &b);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &b), &b);
    EXPECT_EQ(p, nullptr);
}

TEST(Interlocked, ExchangeAddHandsEveryCallerADifferentValue) {
    volatile i32 counter = 0;
    std::vector<std::vector<i32>> seen(kThreads);
    // Each thread appends only to its own list, and the outer vector already has its full size, so
    // no lock is needed.
    RunThreads([&](int t) {
        for (int i = 0; i < kRounds; ++i)
            seen[t].push_back(InterlockedExchangeAdd(&counter, 1));
    });
    std::vector<i32> all;
    for (auto& s : seen)
        all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kRounds));
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], static_cast<i32>(i)) << "old values form 0..n-1 without repeats";
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(Interlocked, CountersAgreeUnderContention) {
    volatile i32 up = 0, down = 0;
    // wide starts 16 below 2^31 and gains 1 + 2 a round, so it soon leaves the 32-bit range.
    volatile i64 wide = 0x7FFFFFF0ll, wideDown = 0;
    volatile i32 casCounter = 0;
    void* volatile token = nullptr;
    volatile i32 tokenClashes = 0;
    int tokens[kThreads];
    RunThreads([&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            InterlockedIncrement(&up);
            InterlockedDecrement(&down);
            InterlockedIncrement64(&wide);
            InterlockedDecrement64(&wideDown);
            InterlockedExchangeAdd64(&wide, 2);
            // Increment through compare-and-swap.
            i32 seen = casCounter;
            for (;;) {
                i32 old = InterlockedCompareExchange(&casCounter, seen + 1, seen);
                if (old == seen)
                    break;
                // The failed exchange returned the current value, which serves as the next
                // expectation.
                seen = old;
            }
            // A pointer token that only one thread may hold at a time.
            if (InterlockedCompareExchangePointer(&token, &tokens[t], nullptr) == nullptr) {
                if (InterlockedExchangePointer(&token, nullptr) != &tokens[t])
                    InterlockedIncrement(&tokenClashes);
            }
        }
    });
    const i64 total = static_cast<i64>(kThreads) * kRounds;
    EXPECT_EQ(up, total);
    EXPECT_EQ(down, -total);
    EXPECT_EQ(wide, 0x7FFFFFF0ll + 3 * total);
    EXPECT_EQ(wideDown, -total);
    EXPECT_EQ(casCounter, total);
    EXPECT_EQ(tokenClashes, 0);
    EXPECT_EQ(token, nullptr);
}

} // namespace
