#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "config/ConfigSnapshot.h"
#include "service/base/ModuleQueue.h"
#include "service/main/Main.h"

namespace {

TEST(MainReload, AMainLoopThatNeverAnswersFailsTheReloadAfterItsBound) {
    // Never consumed; static, so the task left in it stays reachable.
    static ModuleQueue neverServed;
    const u64 posted = neverServed.PushedCount();
    g_main.SetReloadQueue(&neverServed, 200);
    FString_G error;
    const i32 status = g_main.ReloadConfiguration(&error, nullptr);
    g_main.SetReloadQueue(nullptr, Main::kReloadTimeoutMs);
    EXPECT_EQ(status, Main::kReloadTimedOut);
    EXPECT_EQ(std::string(error.CStr()), "The main loop did not load the configuration within 200 ms");
    EXPECT_EQ(neverServed.PushedCount(), posted + 1);
}

// The value of the configuration in force, "<no snapshot>" without one.
std::string Current() {
    ConfigSnapshot* s = ConfigSnapshot::AcquireCurrent();
    if (s == nullptr) return "<no snapshot>";
    std::string value = s->GetPathStringF("<none>", "%s", "hostname");
    ConfigSnapshot::ReleaseRef(s);
    return value;
}

// Runs the queue's entries on a thread of its own, as the main loop does,
// until stopped.
class ServedQueue {
public:
    explicit ServedQueue(ModuleQueue& queue) : m_queue(queue), m_waiter(queue.AttachConsumer()) {}
    ModuleQueue::Waiter* Waiter() const { return m_waiter; }
    void Serve() {
        m_thread = std::thread([this] {
            while (!m_stop) {
                if (!m_queue.RunNext(m_waiter, nullptr)) ModuleQueue::WaitForEntry(m_waiter, 60000);
            }
        });
    }
    ~ServedQueue() {
        if (!m_thread.joinable()) return;
        m_stop = true;
        m_queue.WakeConsumer();
        m_thread.join();
    }

private:
    ModuleQueue& m_queue;
    ModuleQueue::Waiter* m_waiter;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(MainReload, AReloadReportedAsFailedNeverTakesEffectLater) {
    // The test program's configuration directory holds no main file, so no
    // load there installs one; each load leaves its messages, which name
    // the file it read.
    char pattern[] = "/tmp/vxreload_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string earlier = dir + "/earlier.conf";
    const std::string upload = dir + "/uploaded.conf";
    {
        FILE* f = fopen(upload.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("hostname uploaded.example.test\n", f);
        fclose(f);
    }
    FConfigManager& manager = g_main.GetConfigManager();
    const std::string before = Current();
    auto messages = [&] { return std::string(manager.GetMessageText()); };
    FString_G error;

    {
        // A reload the main loop serves: its load names the earlier file.
        ModuleQueue queue;
        ServedQueue mainLoop(queue);
        mainLoop.Serve();
        g_main.SetReloadQueue(&queue, 60000);
        g_main.ReloadConfiguration(&error, const_cast<char*>(earlier.c_str()));
        ASSERT_NE(messages().find(earlier), std::string::npos) << messages();
    }

    // The main loop does not come round within the bound: the reload of the
    // uploaded file is reported as failed.
    ModuleQueue queue;
    ServedQueue mainLoop(queue);
    g_main.SetReloadQueue(&queue, 200);
    EXPECT_EQ(g_main.ReloadConfiguration(&error, const_cast<char*>(upload.c_str())), Main::kReloadTimedOut);
    g_main.SetReloadQueue(nullptr, Main::kReloadTimeoutMs);

    // Then it runs the queue: the failed reload loads nothing now.
    while (queue.RunNext(mainLoop.Waiter(), nullptr)) {
    }
    EXPECT_NE(messages().find(earlier), std::string::npos) << messages();
    EXPECT_EQ(Current(), before);

    // Nor does a later load that names no file of its own read the upload.
    mainLoop.Serve();
    Module::PostTaskAndWait(&manager, queue);
    EXPECT_EQ(messages().find(upload), std::string::npos) << messages();
    EXPECT_NE(messages().find(manager.GetConfigFileName()), std::string::npos) << messages();
    EXPECT_EQ(Current(), before);

    std::filesystem::remove_all(dir);
}

}  // namespace
