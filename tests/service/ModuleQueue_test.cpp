#include "service/base/ModuleQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "streams/ffile/FLogException.h"

namespace {

// Records the order in which updates run, across threads.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> names;
    void Add(const char* name) {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(name);
    }
};

class RecordingModule : public Module {
public:
    RecordingModule(const char* name, const char* deps, Journal* journal) : Module(name, deps), m_journal(journal) {}
    void Update() override {
        if (m_journal != nullptr) m_journal->Add(GetName());
        if (throwLog) throw FLogException("log directory not writable");
        if (throwStd) throw std::runtime_error("bad setting");
    }
    bool throwLog = false;
    bool throwStd = false;

private:
    Journal* m_journal;
};

// Runs every entry that is in the ring now.
int Drain(ModuleQueue& q, ModuleQueue::Waiter* w, Module::ErrorCallback onError = nullptr) {
    int n = 0;
    while (q.RunNext(w, onError)) n++;
    return n;
}

using Strings = std::vector<std::string>;

TEST(ModuleQueue, ReloadNotifiesDependentsInOrderBeforeLaterEntries) {
    Journal journal;
    // Three dependents built before the configuration module and three after.
    RecordingModule b1("q1_b1", "q1_config", &journal), b2("q1_b2", "q1_config", &journal),
        b3("q1_b3", "q1_config", &journal);
    RecordingModule config("q1_config", nullptr, &journal);
    RecordingModule a1("q1_a1", "q1_config", &journal), a2("q1_a2", "q1_config other", &journal),
        a3("q1_a3", "q1_config", &journal);
    RecordingModule later("q1_later", nullptr, &journal);

    ModuleQueue q;
    ModuleQueue::Waiter* w = q.AttachConsumer();
    config.NotifyDependents(q);
    q.Push(new Module::QueueEntry::Notify(&later, true));
    EXPECT_EQ(Drain(q, w), 7);
    // Those built after the notifying module newest first, then those built
    // before it oldest first; the entry pushed afterwards comes last.
    EXPECT_EQ(journal.names, (Strings{"q1_a3", "q1_a2", "q1_a1", "q1_b1", "q1_b2", "q1_b3", "q1_later"}));
}

TEST(ModuleQueue, FullRingBlocksThePusherAndLosesNothing) {
    Journal journal;
    std::vector<std::unique_ptr<RecordingModule>> modules;
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) names.push_back("q2_" + std::to_string(i));
    for (const std::string& name : names) modules.push_back(std::make_unique<RecordingModule>(name.c_str(), nullptr, &journal));

    ModuleQueue q;
    // No consumer yet: the first 256 pushes fill the ring and return.
    for (int i = 0; i < 256; i++) q.Push(new Module::QueueEntry::Notify(modules[i].get(), true));

    std::atomic<int> pushed{256};
    std::thread producer([&] {
        for (int i = 256; i < 300; i++) {
            q.Push(new Module::QueueEntry::Notify(modules[i].get(), true));
            pushed++;
        }
    });
    // The 257th push has drawn its ticket but finds its slot occupied.
    while (q.PushedCount() < 257) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pushed.load(), 256);

    ModuleQueue::Waiter* w = q.AttachConsumer();
    int run = 0;
    while (run < 300) {
        int n = Drain(q, w);
        run += n;
        if (n == 0) ModuleQueue::WaitForEntry(w, 1000);
    }
    producer.join();
    EXPECT_EQ(pushed.load(), 300);
    EXPECT_EQ(journal.names, names);
    EXPECT_FALSE(q.RunNext(w, nullptr));
}

TEST(ModuleQueue, TaskWaitsForTheMainLoopAndWakesIt) {
    Journal journal;
    RecordingModule config("q3_config", nullptr, &journal);
    ModuleQueue q;
    ModuleQueue::Waiter* w = q.AttachConsumer();

    // The consumer waits far longer than the test may take: every task must
    // wake it through the event.
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop) {
            if (!q.RunNext(w, nullptr)) ModuleQueue::WaitForEntry(w, 60000);
        }
    });
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; i++) {
        Module::PostTaskAndWait(&config, q);
        // The update has run when the task returns.
        EXPECT_EQ(journal.names.size(), size_t(i + 1));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    stop = true;
    q.Push(new Module::QueueEntry::Notify(&config, true));
    consumer.join();
    Drain(q, w);
}

TEST(ModuleQueue, BoundedTaskWaitGivesUpAndTheLateTaskIsSkippedAndFreed) {
    Journal journal;
    RecordingModule config("q5_config", nullptr, &journal);
    ModuleQueue q;
    ModuleQueue::Waiter* w = q.AttachConsumer();

    // Nobody consumes: the wait ends with false, the task stays queued.
    EXPECT_FALSE(Module::PostTaskAndWait(&config, q, 100));
    EXPECT_TRUE(journal.names.empty());
    // The main loop comes round later: the withdrawn task's update never
    // runs (its poster reported a failure), and the task deletes itself (the
    // sanitizer sees a leak or a use after free).
    EXPECT_EQ(Drain(q, w), 1);
    EXPECT_TRUE(journal.names.empty());

    // Served in time: true, with the update run.
    std::thread consumer([&] {
        while (!q.RunNext(w, nullptr)) ModuleQueue::WaitForEntry(w, 60000);
    });
    EXPECT_TRUE(Module::PostTaskAndWait(&config, q, 60000));
    consumer.join();
    EXPECT_EQ(journal.names, Strings{"q5_config"});
}

// An update that blocks until the gate opens, telling when it has started.
class GatedModule : public Module {
public:
    explicit GatedModule(const char* name) : Module(name, nullptr) {}
    void Update() override {
        started.set_value();
        gate.get_future().wait();
        runs++;
    }
    std::promise<void> started;
    std::promise<void> gate;
    int runs = 0;
};

TEST(ModuleQueue, BoundedTaskWaitOutlastsAnUpdateThatHasStarted) {
    GatedModule config("q5b_config");
    ModuleQueue q;
    ModuleQueue::Waiter* w = q.AttachConsumer();
    std::thread consumer([&] {
        while (!q.RunNext(w, nullptr)) ModuleQueue::WaitForEntry(w, 60000);
    });
    auto poster = std::async(std::launch::async, [&] { return Module::PostTaskAndWait(&config, q, 100); });
    config.started.get_future().wait();
    // The bound passes while the update runs: the poster keeps waiting for
    // the outcome instead of reporting a failure of a load that happens.
    EXPECT_EQ(poster.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    config.gate.set_value();
    EXPECT_TRUE(poster.get());
    consumer.join();
    EXPECT_EQ(config.runs, 1);
}

TEST(ModuleQueue, FailingUpdateIsReportedAndTheQueueGoesOn) {
    Journal journal;
    RecordingModule logMod("q4_log", nullptr, &journal), other("q4_other", nullptr, &journal),
        std("q4_std", nullptr, &journal);
    logMod.throwLog = true;
    std.throwStd = true;

    static std::vector<std::string> errors;
    errors.clear();
    auto onError = [](Module* m, const char* what) { errors.push_back(std::string(m->GetName()) + ": " + what); };

    ModuleQueue q;
    ModuleQueue::Waiter* w = q.AttachConsumer();
    // A task whose update throws still completes, so its poster is released.
    auto* task = new Module::QueueEntry::Task(&logMod, false);
    q.Push(task);
    q.Push(new Module::QueueEntry::Notify(&std, true));
    q.Push(new Module::QueueEntry::Notify(&other, true));
    EXPECT_EQ(Drain(q, w, onError), 3);
    EXPECT_TRUE(task->Wait(0));
    delete task;
    EXPECT_EQ(journal.names, (Strings{"q4_log", "q4_std", "q4_other"}));
    EXPECT_EQ(errors, (Strings{"q4_log: log directory not writable", "q4_std: bad setting"}));
}

} // namespace
