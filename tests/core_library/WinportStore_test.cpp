// The handle store of the filter-library / updater flavour: 16384 slots,
// found through the exported pointer, never through the environment.

#include "core/sync/WinportStore.h"
#include "core/sync/store/WinportStoreRecord.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Started again as a child with a "WinportStore" value naming the child's
// own process: report the store it uses before any test runs.
[[maybe_unused]] const int g_childReport = [] {
    if (std::getenv("VX_WINPORT_CHILD") == nullptr)
        return 0;
    InitWinportStore();
    HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    u32 waited = WaitForSingleObject(event, 0);
    const char* value = std::getenv("WinportStore");
    std::printf("CHILD %u %llX %u %s\n", static_cast<unsigned>(getpid()),
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(GetWinportStore())), waited,
                value != nullptr ? value : "-");
    std::fflush(stdout);
    _exit(0);
}();

TEST(WinportStoreLibrary, StoreIsTheExportedPointerAndTheEnvironmentIsLeftAlone) {
    ASSERT_NE(GetWinportStore(), nullptr);
    EXPECT_EQ(GetWinportStore(), pMyWinportStore);
    EXPECT_EQ(sizeof(pMyWinportStore->slots), 16384u);
    EXPECT_EQ(std::getenv("WinportStore"), nullptr) << "this flavour never sets the variable";
}

TEST(WinportStoreLibrary, ChildIgnoresAValueOfItsOwnProcess) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    // "$$" is the shell's pid, which exec hands on to the test program: a
    // value the service flavour would take as its store address.
    std::string command = std::string("WinportStore=\"$$\"_abc0 VX_WINPORT_CHILD=1 exec '") + exe + "'";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, child) != nullptr)
        output += buffer;
    ASSERT_EQ(pclose(child), 0) << output;

    unsigned pid = 0;
    unsigned long long store = 0;
    unsigned waited = 1;
    char value[128] = {};
    ASSERT_EQ(std::sscanf(output.c_str(), "CHILD %u %llX %u %127s", &pid, &store, &waited, value), 4) << output;
    EXPECT_EQ(std::string(value), std::to_string(pid) + "_abc0") << "the value names the child and is kept";
    EXPECT_NE(store, 0xABC0u);
    EXPECT_NE(store, 0u);
    EXPECT_EQ(waited, 0u);
}

TEST(WinportStoreLibrary, SixteenThousandSlots) {
    u32 free = CountFreeEventSlots();
    EXPECT_EQ(free, 16384u) << "no test leaves events open";
    std::vector<HANDLE> events;
    for (;;) {
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (e == nullptr)
            break;
        events.push_back(e);
        ASSERT_LE(events.size(), 16384u);
    }
    EXPECT_EQ(events.size(), free);
    ASSERT_FALSE(events.empty());
    HANDLE first = events.front();
    CloseHandle(first);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), first);
    for (HANDLE e : events)
        CloseHandle(e);
    EXPECT_EQ(CountFreeEventSlots(), 16384u);
}

TEST(WinportStoreLibrary, WaitsWakeOnSet) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    u32 result = 0xDEAD;
    auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] { result = WaitForSingleObject(event, 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
    CloseHandle(event);
}

} // namespace
