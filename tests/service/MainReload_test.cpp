#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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

TEST(MainReload, AReloadReportedAsFailedNeverTakesEffectLater) {
    // An empty working directory: the configuration manager's relative
    // directory holds no main file, so no load there can install one.
    char pattern[] = "/tmp/vxreload_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::filesystem::path oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    const std::string upload = dir + "/uploaded.conf";
    {
        FILE* f = fopen(upload.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("hostname uploaded.example.test\n", f);
        fclose(f);
    }
    FConfigManager& manager = g_main.GetConfigManager();
    const std::string before = Current();
    ASSERT_NE(before, "uploaded.example.test");

    // The main loop does not come round within the bound: the reload of the
    // uploaded file is reported as failed.
    ModuleQueue queue;
    g_main.SetReloadQueue(&queue, 200);
    FString_G error;
    EXPECT_EQ(g_main.ReloadConfiguration(&error, const_cast<char*>(upload.c_str())), Main::kReloadTimedOut);

    // Then it runs the queue: the failed reload does not load the file now.
    ModuleQueue::Waiter* waiter = queue.AttachConsumer();
    while (queue.RunNext(waiter, nullptr)) {
    }
    EXPECT_EQ(Current(), before);
    EXPECT_EQ(std::string(manager.GetMessageText()).find(upload), std::string::npos) << manager.GetMessageText();

    // Nor does the next reload, which names no file of its own.
    std::thread mainLoop([&] {
        while (!queue.RunNext(waiter, nullptr)) ModuleQueue::WaitForEntry(waiter, 60000);
    });
    g_main.SetReloadQueue(&queue, 60000);
    error.Empty();
    g_main.ReloadConfiguration(&error, nullptr);
    mainLoop.join();
    EXPECT_EQ(std::string(error.CStr()).find("did not load"), std::string::npos) << error.CStr();
    g_main.SetReloadQueue(nullptr, Main::kReloadTimeoutMs);
    EXPECT_EQ(Current(), before);
    EXPECT_EQ(std::string(error.CStr()).find(upload), std::string::npos) << error.CStr();

    std::filesystem::current_path(oldCwd);
    std::filesystem::remove_all(dir);
}

}  // namespace
