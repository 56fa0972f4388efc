#include "service/threads/ThreadMgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/containers/BlockPool.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/Threads.h"
#include "streams/ffile/FLogFileRegistry.h"

namespace {

// Ends the test program before static destructors run: a started pool's
// threads go on until the process ends and may still write to the dated log
// files, which the log-file registry's destructor would free under them. The
// service program ends the same way.
void EndWithoutDestructors() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    fflush(stdout);
    fflush(stderr);
    _exit(testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
}

// A started pool runs until the process ends; pools are never destroyed.
ThreadMgr* NewPool(u32 idleMs = ThreadMgr::kDefaultIdleMs) {
    static bool registered = false;
    if (!registered) {
        registered = true;
        // Registered after the registry exists, so it runs before the
        // registry's destructor.
        GetLogFileRegistry();
        atexit(EndWithoutDestructors);
    }
    return new ThreadMgr(idleMs);
}

bool WaitUntil(const std::function<bool()>& condition, int seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A job that calls a std::function given as its argument.
void CallFunction(void* argument, ThreadJob*, FEvent*) { (*static_cast<std::function<void()>*>(argument))(); }

TEST(ThreadMgr, StartLogsAndTheTestJobReachesAWorker) {
    std::string dir = (std::filesystem::temp_directory_path() / ("threadmgr_" + std::to_string(getpid()))).string() + "/";
    std::filesystem::create_directories(dir);
    GetLogFileRegistry().Configure(1, dir.c_str(), 0);

    ThreadMgr* pool = NewPool();
    EXPECT_FALSE(pool->IsStarted());
    ASSERT_TRUE(pool->Start());
    EXPECT_TRUE(pool->IsStarted());

    auto logText = [&] {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    };
    // The test job may write its line after Start has returned.
    EXPECT_TRUE(WaitUntil([&] { return logText().find("ThreadMgr test-thread complete.") != std::string::npos; }));
    std::string text = logText();
    EXPECT_NE(text.find("ThreadMgr started"), std::string::npos) << text;
    GetLogFileRegistry().Configure(0, dir.c_str(), 0);
    std::filesystem::remove_all(dir);
}

// Started before any configuration switched the log on (as the service
// does), the line of the test job is written once the log is on.
TEST(ThreadMgr, TestJobLineWaitsForTheLog) {
    std::string dir = (std::filesystem::temp_directory_path() / ("threadmgr_late_" + std::to_string(getpid()))).string() + "/";
    std::filesystem::create_directories(dir);
    GetLogFileRegistry().Configure(0, dir.c_str(), 0);
    ThreadMgr* pool = NewPool();
    ASSERT_TRUE(pool->Start());
    GetLogFileRegistry().Configure(1, dir.c_str(), 0);
    pool->LogPendingStartupLine();
    pool->LogPendingStartupLine();
    auto logText = [&] {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(e.path());
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    };
    const std::string line = "ThreadMgr test-thread complete.";
    EXPECT_TRUE(WaitUntil([&] { return logText().find(line) != std::string::npos; }, 10));
    const std::string all = logText();
    size_t first = all.find(line);
    EXPECT_NE(first, std::string::npos) << all;
    if (first != std::string::npos) {
        EXPECT_EQ(all.find(line, first + 1), std::string::npos) << all;
    }
    GetLogFileRegistry().Configure(0, dir.c_str(), 0);
    std::filesystem::remove_all(dir);
}

TEST(ThreadMgr, FullRingMakesThePosterWaitAndLosesNothing) {
    ThreadMgr* pool = NewPool();
    static std::vector<int> order;
    order.clear();
    auto record = [](void* argument, ThreadJob*, FEvent*) { order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(argument))); };

    // No manager thread yet: nothing is taken, 256 posts fill the ring.
    for (intptr_t i = 0; i < 256; i++) pool->Enqueue(ThreadJob{nullptr, kJobOnManager, record, reinterpret_cast<void*>(i)});
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        pool->Enqueue(ThreadJob{nullptr, kJobOnManager, record, reinterpret_cast<void*>(intptr_t(256))});
        posted = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return pool->GetPostedCount() == 257; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(posted.load());

    ASSERT_TRUE(pool->Start());
    poster.join();
    // Manager jobs run one after the other in ticket order: once a later
    // one has run, all 257 have.
    std::promise<void> barrier;
    std::function<void()> fence = [&] { barrier.set_value(); };
    pool->RunTask(CallFunction, &fence, 0, kJobOnManager);
    barrier.get_future().wait();
    ASSERT_EQ(order.size(), 257u);
    for (int i = 0; i < 257; i++) ASSERT_EQ(order[i], i) << "position " << i;
}

TEST(ThreadMgr, StartTaskReturnsWhileJobsStillRun) {
    ThreadMgr* pool = NewPool();
    ASSERT_TRUE(pool->Start());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0}, finished{0};
    std::function<void()> longJob = [&] {
        running++;
        released.wait();
        finished++;
    };
    // Five sessions that do not end do not block the sixth post.
    for (int i = 0; i < 5; i++) pool->StartTask(CallFunction, &longJob);
    EXPECT_TRUE(WaitUntil([&] { return running == 5; }));
    EXPECT_EQ(finished.load(), 0);
    EXPECT_GE(pool->GetWorkerCount(), 5u);
    release.set_value();
    EXPECT_TRUE(WaitUntil([&] { return finished == 5; }));
}

// Past the worker cap a session job starts no thread: it waits in the
// queue, and the busy worker takes the queued jobs in the order posted once
// its job ends.
TEST(ThreadMgr, QueuedTasksPastTheCapWaitInOrderForABusyWorker) {
    ThreadMgr* pool = NewPool();
    ASSERT_TRUE(pool->Start());
    // The test job's worker is idle now and takes the first job.
    ASSERT_TRUE(WaitUntil([&] { return pool->GetWorkerCount() == 1 && pool->GetIdleCount() == 1; }));
    pool->SetWorkerCap(1);
    pool->SetGrowthTimes(600000, 600000);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocking{false};
    std::function<void()> blocker = [&] {
        blocking = true;
        released.wait();
    };
    pool->StartQueuedTask(CallFunction, &blocker);
    ASSERT_TRUE(WaitUntil([&] { return blocking.load(); }));
    constexpr int kQueued = 20;
    std::mutex mutex;
    std::vector<int> order;
    std::vector<u32> threads;
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < kQueued; i++)
        jobs.emplace_back([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            threads.push_back(GetCurrentThreadId());
        });
    for (auto& job : jobs) pool->StartQueuedTask(CallFunction, &job);
    EXPECT_EQ(pool->GetQueuedCount(), static_cast<u32>(kQueued));
    EXPECT_EQ(pool->GetWorkerCount(), 1u);
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == kQueued;
    }));
    for (int i = 0; i < kQueued; i++) EXPECT_EQ(order[i], i) << "position " << i;
    for (u32 thread : threads) EXPECT_EQ(thread, threads[0]);
    EXPECT_EQ(pool->GetQueuedCount(), 0u);
    EXPECT_EQ(pool->GetWorkerCount(), 1u);
}

// Past the cap session jobs of client keys are taken in turn: one key's
// burst never delays another key's first session. A key that runs few
// jobs and queues none gets a worker at once; a key that runs many queues,
// and its queued jobs alternate with another busy key's, each line oldest
// first, whatever order they came in.
TEST(ThreadMgr, QueuedSessionsOfClientKeysAreTakenInTurn) {
    ThreadMgr* pool = NewPool();
    ASSERT_TRUE(pool->Start());
    ASSERT_TRUE(WaitUntil([&] { return pool->GetWorkerCount() == 1 && pool->GetIdleCount() == 1; }));
    pool->SetWorkerCap(1);
    pool->SetGrowthTimes(600000, 600000);
    u8 keyA[ThreadMgr::kKeySize] = {1}, keyB[ThreadMgr::kKeySize] = {2}, keyC[ThreadMgr::kKeySize] = {3};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<u32> blocking{0}, finished{0};
    std::function<void()> blocker = [&] {
        ++blocking;
        released.wait();
        ++finished;
    };
    // Two busy keys, each with its few jobs running past the cap at once.
    for (const u8* key : {keyA, keyB})
        for (u32 i = 0; i < ThreadMgr::kFewPerKey; ++i) pool->StartQueuedTask(CallFunction, &blocker, key);
    ASSERT_TRUE(WaitUntil([&] { return blocking == 2 * ThreadMgr::kFewPerKey; }, 10))
        << "a key running few jobs waited for a worker";
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::function<void()>> jobs;
    const std::vector<std::pair<std::string, const u8*>> queued = {
        {"A1", keyA}, {"A2", keyA}, {"A3", keyA}, {"A4", keyA}, {"B1", keyB}, {"B2", keyB}};
    jobs.reserve(queued.size() + 1);
    auto recorder = [&](const std::string& name) {
        return [&, name] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(name);
        };
    };
    for (const auto& [name, key] : queued) {
        jobs.push_back(recorder(name));
        pool->StartQueuedTask(CallFunction, &jobs.back(), key);
    }
    EXPECT_EQ(pool->GetQueuedCount(), static_cast<u32>(queued.size()));
    // A third key's first session starts at once; its worker then takes
    // the queued jobs one by one while every other worker is held.
    jobs.push_back(recorder("C1"));
    pool->StartQueuedTask(CallFunction, &jobs.back(), keyC);
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return order.size() == queued.size() + 1;
        },
        10))
        << "another key's first session waited behind the busy keys' queues";
    const std::vector<std::string> expected = {"C1", "A1", "B1", "A2", "B2", "A3", "A4"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(pool->GetQueuedCount(), 0u);
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return finished == 2 * ThreadMgr::kFewPerKey; }));
}

// Workers held by long jobs must not starve the queue: a queued job whose
// start the running one waits for gets a worker of its own once the queue
// has stood still for the stall time, or once it has waited for the
// queue-wait limit, never before.
TEST(ThreadMgr, AStalledQueueGetsMoreWorkers) {
    struct Case {
        u32 stallMs;
        u32 queueWaitMs;
        u32 atLeastMs;
    };
    for (const Case& c : {Case{100, 600000, 100}, Case{600000, 300, 300}}) {
        SCOPED_TRACE(c.atLeastMs);
        ThreadMgr* pool = NewPool();
        ASSERT_TRUE(pool->Start());
        ASSERT_TRUE(WaitUntil([&] { return pool->GetWorkerCount() == 1 && pool->GetIdleCount() == 1; }));
        pool->SetWorkerCap(1);
        pool->SetGrowthTimes(c.stallMs, c.queueWaitMs);
        std::promise<void> secondRan;
        std::shared_future<void> second = secondRan.get_future().share();
        std::atomic<bool> firstDone{false};
        std::atomic<u32> queuedAt{0}, startedAt{0}, workersSeen{0};
        std::function<void()> first = [&] {
            second.wait();
            firstDone = true;
        };
        std::function<void()> waiting = [&] {
            startedAt = GetTickMs();
            workersSeen = pool->GetWorkerCount();
            secondRan.set_value();
        };
        pool->StartQueuedTask(CallFunction, &first);
        queuedAt = GetTickMs();
        pool->StartQueuedTask(CallFunction, &waiting);
        ASSERT_TRUE(WaitUntil([&] { return firstDone.load(); }));
        EXPECT_GE(startedAt - queuedAt, c.atLeastMs);
        EXPECT_GE(workersSeen.load(), 2u);
    }
}

// A job in a long wait (a tunnel's relay) does not hold back the session
// queued behind it: that one starts as soon as the wait begins, long before
// the stall rule would. A job that merely runs still counts against the cap.
TEST(ThreadMgr, AWorkerInALongWaitDoesNotCountAgainstTheCap) {
    ThreadMgr* pool = NewPool();
    ASSERT_TRUE(pool->Start());
    ASSERT_TRUE(WaitUntil([&] { return pool->GetWorkerCount() == 1 && pool->GetIdleCount() == 1; }));
    pool->SetWorkerCap(1);
    pool->SetGrowthTimes(600000, 600000);
    std::promise<void> enter, release, firstRan;
    std::shared_future<void> entered = enter.get_future().share(), released = release.get_future().share();
    std::atomic<bool> running{false};
    std::atomic<u32> seenAfterNested{0};
    // Jobs that have returned: the test waits for both, since their code and
    // the futures they wait on live in this frame.
    std::atomic<u32> finished{0};
    std::function<void()> tunnel = [&] {
        running = true;
        entered.wait();
        {
            ThreadMgr::LongWait wait;
            {
                // A nested wait of the same worker changes nothing.
                ThreadMgr::LongWait nested;
            }
            seenAfterNested = pool->GetLongWaitCount();
            released.wait();
        }
        finished++;
    };
    std::function<void()> first = [&] {
        firstRan.set_value();
        released.wait();
        finished++;
    };
    std::atomic<bool> secondRan{false};
    std::function<void()> second = [&] { secondRan = true; };

    pool->StartQueuedTask(CallFunction, &tunnel);
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
    pool->StartQueuedTask(CallFunction, &first);
    EXPECT_EQ(pool->GetQueuedCount(), 1u);
    enter.set_value();
    EXPECT_EQ(firstRan.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(seenAfterNested.load(), 1u);
    EXPECT_EQ(pool->GetWorkerCount(), 2u);
    // The first job's worker counts: the cap holds the next one back.
    pool->StartQueuedTask(CallFunction, &second);
    EXPECT_EQ(pool->GetQueuedCount(), 1u);
    EXPECT_FALSE(secondRan.load());
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return secondRan.load(); }));
    EXPECT_TRUE(WaitUntil([&] { return pool->GetLongWaitCount() == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return finished.load() == 2; }));
    // Outside a worker a long wait is nothing.
    ThreadMgr::LongWait outside;
    EXPECT_EQ(pool->GetLongWaitCount(), 0u);
}

TEST(ThreadMgr, DelayedTasksRunOnWorkersAfterTheirDelay) {
    ThreadMgr* pool = NewPool();
    ASSERT_TRUE(pool->Start());
    std::mutex mutex;
    std::vector<std::pair<std::string, u32>> ran;
    u32 start = GetTickMs();
    std::function<void()> late = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ran.emplace_back("late", GetTickMs() - start);
    };
    std::function<void()> soon = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ran.emplace_back("soon", GetTickMs() - start);
    };
    pool->RunTask(CallFunction, &late, 400, kJobOnWorker);
    pool->RunTask(CallFunction, &soon, 0, kJobOnWorker);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ran.size() == 2;
    }));
    EXPECT_EQ(ran[0].first, "soon");
    EXPECT_EQ(ran[1].first, "late");
    EXPECT_GE(ran[1].second, 400u);
}

TEST(ThreadMgr, IdleWorkersLeaveAndAHandoverAtTheTimeOutStillRuns) {
    static ThreadMgr* pool = NewPool(150);
    ASSERT_TRUE(pool->Start());
    // The test job's worker leaves after its idle time.
    ASSERT_TRUE(WaitUntil([&] { return pool->GetWorkerCount() == 0; }));

    static std::atomic<u32> timedOutThread{0};
    static std::atomic<u32> jobThread{0};
    static std::atomic<int> hookCalls{0};
    static std::function<void()> job = [] { jobThread = GetCurrentThreadId(); };
    // At the first time-out a job is handed over just before the worker asks
    // to leave; it is the only idle worker, so it must run the job itself.
    pool->SetIdleTimeoutHook([](ThreadMgr* p) {
        if (hookCalls++ == 0) {
            timedOutThread = GetCurrentThreadId();
            p->StartTask(CallFunction, &job);
        }
    });
    std::function<void()> first = [] {};
    pool->StartTask(CallFunction, &first);
    ASSERT_TRUE(WaitUntil([&] { return jobThread != 0; }));
    EXPECT_EQ(jobThread.load(), timedOutThread.load());
    ASSERT_TRUE(WaitUntil([&] { return pool->GetWorkerCount() == 0; }));
    EXPECT_GE(hookCalls.load(), 2);
    pool->SetIdleTimeoutHook(nullptr);
}

// Runs count tasks at once on pool, each holding a pooled buffer, and lets
// them end together: a burst of sessions.
void RunBurst(ThreadMgr* pool, BlockPool& buffers, int count) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> ended{0};
    std::function<void()> session = [&] {
        u8* buffer = buffers.Take(65536);
        running++;
        released.wait();
        buffers.Give(buffer, 65536);
        ended++;
    };
    for (int i = 0; i < count; i++) pool->StartTask(CallFunction, &session);
    ASSERT_TRUE(WaitUntil([&] { return running == count; }));
    EXPECT_GE(pool->GetWorkerCount(), static_cast<u32>(count));
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return ended == count; }));
}

std::atomic<int> g_idleTimeouts{0};

// A burst of as many sessions as may run at once leaves its workers, and
// the buffers they used, waiting for the idle time: the next burst after a
// pause of a few seconds does not start every worker anew.
TEST(ThreadMgr, WorkersOfABurstUpToTheCapWaitForTheIdleTime) {
    ThreadMgr* pool = NewPool();
    ASSERT_TRUE(pool->Start());
    const u32 kept = pool->GetKeptIdleWorkers();
    EXPECT_GE(kept, pool->GetWorkerCap());
    BlockPool buffers(BlockPool::kMaxKeep);
    g_idleTimeouts = 0;
    pool->SetIdleTimeoutHook([](ThreadMgr*) { g_idleTimeouts++; });
    RunBurst(pool, buffers, static_cast<int>(kept));
    // Past the surplus idle time, with slack: no worker's idle wait ended.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ThreadMgr::kSurplusIdleMs + 3000);
    while (g_idleTimeouts == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_idleTimeouts.load(), 0) << "idle waits ended before the idle time";
    EXPECT_EQ(pool->GetWorkerCount(), kept);
    EXPECT_EQ(buffers.IdleCount(), kept);
    pool->SetIdleTimeoutHook(nullptr);
}

// Once the kept workers have waited for the idle time and end, what the
// sessions left idle goes back, also after a peak's surplus has already
// given its memory back and the kept workers ran another load.
TEST(ThreadMgr, KeptWorkersEndingAfterTheIdleTimeGiveTheLoadsMemoryBack) {
    constexpr u32 kIdleMs = ThreadMgr::kSurplusIdleMs + 1500;
    ThreadMgr* pool = NewPool(kIdleMs);
    ASSERT_TRUE(pool->Start());
    const u32 kept = pool->GetKeptIdleWorkers();
    BlockPool buffers(BlockPool::kMaxKeep);
    RunBurst(pool, buffers, static_cast<int>(kept) + 10);
    ASSERT_TRUE(WaitUntil([&] { return pool->GetWorkerCount() <= kept + 1 && buffers.IdleCount() == 0; }, 20))
        << pool->GetWorkerCount() << " workers, " << buffers.IdleCount() << " idle buffers after the peak";
    // The kept workers serve a second load (no new worker starts), then
    // wait out their idle time.
    RunBurst(pool, buffers, static_cast<int>(pool->GetWorkerCount()));
    EXPECT_GT(buffers.IdleCount(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return pool->GetWorkerCount() < ThreadMgr::kKeptIdleWorkers; }, 30))
        << pool->GetWorkerCount() << " workers left";
    EXPECT_TRUE(WaitUntil([&] { return buffers.IdleCount() == 0; }, 10))
        << buffers.IdleCount() << " buffers still idle after the idle time";
}

// After a peak past the kept workers the ones beyond them end within
// seconds, and the buffers the sessions left idle in the pools are freed;
// the kept workers stay for the idle time.
TEST(ThreadMgr, SurplusWorkersLeaveSoonAfterAPeak) {
    ThreadMgr* pool = NewPool();
    ASSERT_TRUE(pool->Start());
    const u32 kept = pool->GetKeptIdleWorkers();
    BlockPool buffers(BlockPool::kMaxKeep);
    RunBurst(pool, buffers, static_cast<int>(kept) + 40);
    // The surplus idle time plus generous slack, well below the 60 s idle
    // time of the kept workers.
    EXPECT_TRUE(WaitUntil([&] { return pool->GetWorkerCount() <= kept + 1; }, 20))
        << pool->GetWorkerCount() << " workers left";
    EXPECT_GE(pool->GetWorkerCount(), kept);
    EXPECT_TRUE(WaitUntil([&] { return buffers.IdleCount() == 0; }, 10))
        << buffers.IdleCount() << " buffers still idle after the peak";
}

TEST(ThreadMgr, StackUseIsSampledOnlyWhenSwitchedOn) {
    ThreadMgr* off = NewPool();
    ASSERT_TRUE(off->Start());
    std::atomic<int> done{0};
    std::function<void()> job = [&] { done++; };
    for (int i = 0; i < 3; i++) off->StartTask(CallFunction, &job);
    ASSERT_TRUE(WaitUntil([&] { return done == 3; }));

    // Sampling on from the start: the test job's worker samples its first job.
    ThreadMgr* on = NewPool();
    on->SetStackSampling(true);
    ASSERT_TRUE(on->Start());
    std::atomic<u64> measured{~u64(0)};
    std::function<void()> probe = [&] { measured = GetThreadStackUsage(); };
    on->StartTask(CallFunction, &probe);
    ASSERT_TRUE(WaitUntil([&] { return measured != ~u64(0); }));
    EXPECT_EQ(off->GetLargestStackUse(), 0u);
    if (measured == 0) GTEST_SKIP() << "this system does not show the worker's stack mapping on its own";
    EXPECT_TRUE(WaitUntil([&] { return on->GetLargestStackUse() > 0; }));
}

} // namespace
