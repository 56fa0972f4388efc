// CWorkThread: start, stop request, self-closing bodies, cancellation and
// bodies run by a launcher.

#include "net/thread/CWorkThread.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/sync/WinportStore.h"

using Clock = std::chrono::steady_clock;

namespace {

// Runs until its stop event is set.
class Polite : public CWorkThread {
public:
    explicit Polite(u32 flags = 0) : CWorkThread(30000, 0, flags) {}
    ~Polite() override { Stop(); }
    void Run() override {
        running++;
        started = true;
        while (WaitForSingleObject(GetStopEvent(), 20) != 0) {
        }
        running--;
        runs++;
    }
    std::atomic<int> running{0};
    std::atomic<int> runs{0};
    std::atomic<bool> started{false};
};

// Ignores the stop event; sleeps in a cancellation point.
struct CleanupMark {
    std::atomic<bool>* flag;
    ~CleanupMark() { *flag = true; }
};
class Stubborn : public CWorkThread {
public:
    explicit Stubborn(u32 timeoutMs) : CWorkThread(timeoutMs, 0, 0) {}
    ~Stubborn() override { Stop(); }
    void Run() override {
        CleanupMark mark{&unwound};
        started = true;
        for (;;) usleep(10000);
    }
    std::atomic<bool> started{false};
    std::atomic<bool> unwound{false};
};

// Returns at once by itself.
class Quick : public CWorkThread {
public:
    explicit Quick(u32 flags) : CWorkThread(30000, 0, flags) {}
    void Run() override { done = true; }
    std::atomic<bool> done{false};
};

void WaitUntil(const std::atomic<bool>& flag) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!flag && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(CWorkThread, StopEndsAPoliteBodyWithoutCancelling) {
    Polite t;
    EXPECT_FALSE(t.IsStillRunning(0));
    ASSERT_EQ(t.Start(), 1);
    WaitUntil(t.started);
    EXPECT_TRUE(t.IsStillRunning(0));
    auto start = Clock::now();
    t.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // The body returned on its own (it counted its end).
    EXPECT_EQ(t.runs, 1);
    EXPECT_FALSE(t.IsStillRunning(0));
    // Startable again; a second Start stops the running thread first, so
    // there is never more than one.
    ASSERT_EQ(t.Start(), 1);
    WaitUntil(t.started);
    ASSERT_EQ(t.Start(), 1);
    EXPECT_LE(t.running.load(), 1);
    t.Stop();
    EXPECT_EQ(t.runs, 3);
    EXPECT_EQ(t.running, 0);
}

TEST(CWorkThread, ASelfClosingThreadLeavesNothingToStop) {
    Quick t(CWorkThread::kCloseOnExit);
    ASSERT_EQ(t.Start(), 1);
    WaitUntil(t.done);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (t.IsStillRunning(0) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(t.IsStillRunning(0));
    auto start = Clock::now();
    t.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    // Without the flag the event stays until Stop; IsStillRunning waits on
    // it and sees it set.
    Quick kept(0);
    ASSERT_EQ(kept.Start(), 1);
    WaitUntil(kept.done);
    EXPECT_FALSE(kept.IsStillRunning(5000));
    kept.Stop();
}

TEST(CWorkThread, ABodyThatIgnoresTheStopIsCancelledAfterTheTimeOut) {
    Stubborn t(300);
    ASSERT_EQ(t.Start(), 1);
    WaitUntil(t.started);
    auto start = Clock::now();
    t.Stop();
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(5));
    // The cancelled thread has left its body before Stop returned.
    EXPECT_TRUE(t.unwound);
    EXPECT_FALSE(t.IsStillRunning(0));
}

std::atomic<bool> g_bodyEnded{false};

class Reporting : public CWorkThread {
public:
    Reporting() : CWorkThread(30000, 0, 0) {}
    ~Reporting() override { Stop(); }
    void Run() override {
        started = true;
        while (WaitForSingleObject(GetStopEvent(), 20) != 0) {
        }
        g_bodyEnded = true;
    }
    std::atomic<bool> started{false};
};

TEST(CWorkThread, DestroyingARunningObjectWaitsForItsBody) {
    g_bodyEnded = false;
    auto* t = new Reporting;
    ASSERT_EQ(t->Start(), 1);
    WaitUntil(t->started);
    delete t;
    EXPECT_TRUE(g_bodyEnded);
}

// Per-thread state whose clean-up at thread exit takes a while, as a
// library's (OpenSSL's error state) may: a process that exits while it runs
// races the library's own exit clean-up.
std::atomic<bool> g_threadStateFreed{false};

void FreeThreadStateSlowly(void*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_threadStateFreed = true;
}

class WithThreadState : public CWorkThread {
public:
    WithThreadState(pthread_key_t key, bool ignoreStop) : CWorkThread(300, 0, 0), m_key(key), m_ignoreStop(ignoreStop) {}
    ~WithThreadState() override { Stop(); }
    void Run() override {
        pthread_setspecific(m_key, this);
        started = true;
        if (m_ignoreStop) {
            for (;;) usleep(10000);
        }
        while (WaitForSingleObject(GetStopEvent(), 20) != 0) {
        }
    }
    std::atomic<bool> started{false};

private:
    pthread_key_t m_key;
    bool m_ignoreStop;
};

TEST(CWorkThread, StopReturnsOnlyOnceTheThreadHasLeftWithItsStateFreed) {
    pthread_key_t key;
    ASSERT_EQ(pthread_key_create(&key, FreeThreadStateSlowly), 0);
    // A body that ends on the stop request, and one that is cancelled.
    for (bool ignoreStop : {false, true}) {
        SCOPED_TRACE(ignoreStop ? "cancelled" : "ended");
        g_threadStateFreed = false;
        WithThreadState t(key, ignoreStop);
        ASSERT_EQ(t.Start(), 1);
        WaitUntil(t.started);
        t.Stop();
        EXPECT_TRUE(g_threadStateFreed);
        EXPECT_FALSE(t.IsStillRunning(0));
    }
    pthread_key_delete(key);
}

}  // namespace

namespace {

// A launcher that runs every body on one long-lived thread, as a pool's
// worker does: the body's end is seen through the running event although
// the thread goes on, and the next Start reuses the same thread.
class OneWorker {
public:
    OneWorker() : m_thread([this] { Loop(); }) {}
    ~OneWorker() {
        Post(nullptr, nullptr);
        m_thread.join();
    }
    static int Launch(void* (*entry)(void*), void* argument) {
        s_instance->Post(entry, argument);
        return 0;
    }
    std::thread::id Id() const { return m_thread.get_id(); }
    static OneWorker* s_instance;

private:
    void Post(void* (*entry)(void*), void* argument) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_jobs.push_back({entry, argument});
        m_ready.notify_one();
    }
    void Loop() {
        for (;;) {
            std::unique_lock<std::mutex> hold(m_lock);
            m_ready.wait(hold, [this] { return !m_jobs.empty(); });
            const Job job = m_jobs.front();
            m_jobs.pop_front();
            hold.unlock();
            if (job.entry == nullptr) return;
            job.entry(job.argument);
        }
    }
    struct Job {
        void* (*entry)(void*);
        void* argument;
    };
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<Job> m_jobs;
    std::thread m_thread;
};
OneWorker* OneWorker::s_instance = nullptr;

class OnWorker : public CWorkThread {
public:
    OnWorker() : CWorkThread(30000, 0, 0) { SetLauncher(OneWorker::Launch); }
    ~OnWorker() override { Stop(); }
    void Run() override {
        ranOn = std::this_thread::get_id();
        started = true;
        while (WaitForSingleObject(GetStopEvent(), 20) != 0) {
        }
        runs++;
    }
    std::thread::id ranOn;
    std::atomic<bool> started{false};
    std::atomic<int> runs{0};
};

TEST(CWorkThread, ALaunchedBodyRunsOnTheLaunchersThreadAndEndsLikeAnOwnOne) {
    OneWorker worker;
    OneWorker::s_instance = &worker;
    OnWorker t;
    for (int round = 1; round <= 2; ++round) {
        t.started = false;
        ASSERT_EQ(t.Start(), 1);
        WaitUntil(t.started);
        EXPECT_EQ(t.ranOn, worker.Id());
        EXPECT_TRUE(t.IsStillRunning(0));
        const auto start = Clock::now();
        t.Stop();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(t.runs, round);
        EXPECT_FALSE(t.IsStillRunning(0));
    }
    OneWorker::s_instance = nullptr;
}

}  // namespace
