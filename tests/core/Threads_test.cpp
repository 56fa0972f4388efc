/*
 * Starts detached threads through CreateThread and StartDetachedThread and checks what they see
 * from the inside. A detached thread cannot be joined, so it reports by filling in shared data and
 * then setting a promise, and the test reads that data only after the wait returns. CreateThread
 * is checked for stack size, detach state and measured stack use, StartDetachedThread for the
 * words it hands to the function.
 */
#include "core/winport/Threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct StackFacts {
    size_t stackSize = 0;
    int detachState = -1;
    u64 usageSmall = 0;
    u64 usageLarge = 0;
    std::promise<void> done;
};

// Kept out of line so that the block is an extra frame below the caller's. One write per 512 bytes
// reaches every page of it, and the use is read while the block is still live.
__attribute__((noinline)) u64 UsageWithDeepStack(u64 bytes) {
    volatile char* block = static_cast<volatile char*>(__builtin_alloca(bytes));
    for (u64 i = 0; i < bytes; i += 512)
        block[i] = 1;
    return GetThreadStackUsage();
}

void* RecordStack(void* argument) {
    auto* facts = static_cast<StackFacts*>(argument);
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &facts->stackSize);
        pthread_attr_getdetachstate(&attributes, &facts->detachState);
        pthread_attr_destroy(&attributes);
    }
    facts->usageSmall = GetThreadStackUsage();
    facts->usageLarge = UsageWithDeepStack(192 * 1024);
    facts->done.set_value();
    return nullptr;
}

TEST(CreateThread, DetachedWithTheGivenStackSize) {
    for (u64 size : {u64{512} * 1024, u64{2} * 1024 * 1024}) {
        StackFacts facts;
        auto done = facts.done.get_future();
        ASSERT_NE(0u, CreateThread(RecordStack, &facts, size)) << size;
        done.wait();
        // glibc may hand out a larger cached stack of an ended thread, never a
        // smaller one.
        EXPECT_GE(facts.stackSize, size);
        EXPECT_EQ(PTHREAD_CREATE_DETACHED, facts.detachState);
        // The stack use counts the pages the thread touched, and no more
        // than its stack mapping.
        EXPECT_GT(facts.usageSmall, 0u) << size;
        // The 192 KiB block must show up in the figure almost whole; one 4096-byte page is allowed
        // for rounding.
        EXPECT_GE(facts.usageLarge, facts.usageSmall + 192 * 1024 - 4096) << size;
        EXPECT_LE(facts.usageLarge, facts.stackSize + 64 * 1024) << size;
    }
}

std::mutex g_callsLock;
std::vector<std::vector<u64>> g_calls;
std::promise<void>* g_called = nullptr;

void Record(std::vector<u64> words) {
    std::lock_guard<std::mutex> hold(g_callsLock);
    g_calls.push_back(std::move(words));
    g_called->set_value();
}
void Take0() { Record({}); }
void Take3(u64 a, u64 b, u64 c) { Record({a, b, c}); }
// Nine words exceed the integer argument registers of the usual 64-bit Linux calling conventions
// (six on x86-64, eight on AArch64), so the last ones travel on the stack.
void Take9(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64 h, u64 i) { Record({a, b, c, d, e, f, g, h, i}); }

template <typename F> void (*AsStart(F f))() { return reinterpret_cast<void (*)()>(f); }

TEST(StartDetachedThread, PassesTheWordsInOrder) {
    struct Case { void (*function)(); std::vector<u64> words; };
    const Case cases[] = {
        {AsStart(Take0), {}},
        {AsStart(Take3), {1, 0xFFFFFFFFFFFFFFFFull, 3}},
        {AsStart(Take9), {11, 12, 13, 14, 15, 16, 17, 18, 19}},
    };
    for (const Case& c : cases) {
        std::promise<void> called;
        g_called = &called;
        g_calls.clear();
        const auto& w = c.words;
        bool started = false;
        switch (w.size()) {
        case 0: started = StartDetachedThread(c.function, 0); break;
        case 3: started = StartDetachedThread(c.function, 3, w[0], w[1], w[2]); break;
        case 9: started = StartDetachedThread(c.function, 9, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8]); break;
        }
        ASSERT_TRUE(started);
        called.get_future().wait();
        // Record sets the promise while holding this lock, so taking it here also waits until
        // set_value has returned, before `called` goes out of scope.
        std::lock_guard<std::mutex> hold(g_callsLock);
        ASSERT_EQ(1u, g_calls.size());
        EXPECT_EQ(w, g_calls[0]) << w.size() << " words";
    }
}

TEST(StartDetachedThread, OverflowingCountThrows) {
    EXPECT_THROW(StartDetachedThread(AsStart(Take0), 0xFFFFFFFFFFFFFFFFull), std::bad_alloc);
    // At eight bytes a word this count needs 2^64 bytes, which wraps to 0 in 64 bits; an unchecked
    // product would ask for an empty block.
    EXPECT_THROW(StartDetachedThread(AsStart(Take0), 0x2000000000000000ull), std::bad_alloc);
}

} // namespace
