#include <gtest/gtest.h>

#include <string>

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

}  // namespace
