// The handle store of the filter-library / updater flavour: 16384 slots,
// found through the exported pointer, never through the environment.

#include "core/sync/WinportStore.h"
#include "core/sync/store/WinportStoreRecord.h"
#include "support/WinportStoreChild.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// A child started by the environment test reports its store and exits.
[[maybe_unused]] const int g_childReport = WinportStoreChild::ReportIfChild();

TEST(WinportStoreLibrary, StoreIsTheExportedPointerAndTheEnvironmentIsLeftAlone) {
    // A fatal check, because a null result would also satisfy the equality below if the exported
    // pointer were null too.
    ASSERT_NE(GetWinportStore(), nullptr);
    EXPECT_EQ(GetWinportStore(), pMyWinportStore);
    // This counts bytes, so it gives the number of slots as long as a slot is one byte. The
    // operand of sizeof is not evaluated, so the pointer is not dereferenced here.
    EXPECT_EQ(sizeof(pMyWinportStore->slots), 16384u);
    EXPECT_EQ(std::getenv("WinportStore"), nullptr) << "this flavour never sets the variable";
}

TEST(WinportStoreLibrary, LaterCallsReturnZeroAndKeepTheStore) {
    MyWinportStore* store = GetWinportStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(InitWinportStore(), 0);
    EXPECT_EQ(InitWinportStore(), 0);
    EXPECT_EQ(GetWinportStore(), store);
}

TEST(WinportStoreLibrary, ChildIgnoresAValueOfItsOwnProcess) {
    // "$$" names the child itself: a value the service flavour would take
    // as its store address.
    WinportStoreChild::Report child = WinportStoreChild::Run("\"$$\"_abc0");
    ASSERT_TRUE(child.ok) << child.output;
    EXPECT_EQ(child.value, std::to_string(child.pid) + "_abc0") << "the value names the child and is kept";
    // 0xABC0 is the address part of the value handed to the child, so a child that adopted it
    // would report exactly this store.
    EXPECT_NE(child.store, 0xABC0u);
    EXPECT_NE(child.store, 0u);
    EXPECT_EQ(child.waited, 0u);
}

TEST(WinportStoreLibrary, SixteenThousandSlots) {
    u32 free = CountFreeEventSlots();
    EXPECT_EQ(free, 16384u) << "no test leaves events open";
    std::vector<HANDLE> events;
    for (;;) {
        // Unnamed, auto-reset and unsignalled events, created until a null handle says that the
        // store is full.
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (e == nullptr)
            break;
        events.push_back(e);
        // Bounds the loop: should creation never fail, the test stops at event 16385.
        ASSERT_LE(events.size(), 16384u);
    }
    EXPECT_EQ(events.size(), free);
    ASSERT_FALSE(events.empty());
    HANDLE first = events.front();
    CloseHandle(first);
    // With all slots taken, the one just closed is the only free one, so the new event must get
    // the same handle value. The list therefore still names each open event once, and the loop
    // below closes them all.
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
    // Gives the waiter time to block. If it is late, the event stays signalled until its wait
    // consumes it, so the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    // Far below the 20-second timeout, so a wake that came only from the timeout fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    auto t0 = std::chrono::steady_clock::now();
    // The first wait reset the auto-reset event, so this one finds no signal and must run its full
    // time, less 10 ms allowed for clock granularity.
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
    CloseHandle(event);
}

} // namespace
