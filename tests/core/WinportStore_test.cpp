// Event slots, waits and the handle store of the service flavour.

#include "core/sync/WinportStore.h"
#include "core/sync/store/WinportStoreRecord.h"
#include "support/WinportStoreChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A child started by the environment test reports its store and exits.
[[maybe_unused]] const int g_childReport = WinportStoreChild::ReportIfChild();

// A handle is the address of a one-byte slot in the store, so its distance from the start of the
// array is the slot index. There is no bounds check: the handle must come from this store.
u32 SlotOf(HANDLE event) {
    return static_cast<u32>(static_cast<u8*>(event) - GetWinportStore()->slots);
}

// Reads the slot byte under the event lock. It also works on a closed handle, since the slot array
// stays in place, and the tests use that to see the in-use bit go away.
u8 SlotBits(HANDLE event) {
    MyWinportStore* store = GetWinportStore();
    pthread_mutex_lock(&store->eventLock);
    u8 bits = store->slots[SlotOf(event)];
    pthread_mutex_unlock(&store->eventLock);
    return bits;
}

// listed counts the wait records linked for one slot; notified counts those among them that a set
// has already chosen but that have not yet left the list.
struct Sleepers {
    int listed = 0;
    int notified = 0;
};

// The waiters that sleep on the event's slot, read under the event lock.
Sleepers SleepersOn(HANDLE event) {
    // Some tests call this while they already hold the event lock, so the lock has to be
    // recursive.
    MyWinportStore* store = GetWinportStore();
    u32 slot = SlotOf(event);
    Sleepers s;
    pthread_mutex_lock(&store->eventLock);
    // The low bits of the slot index choose the bucket, which needs a power of two as bucket
    // count. Several slots share a bucket, so each link's own slot is compared as well.
    for (auto* link = store->waitBuckets[slot & (kWaitBucketCount - 1)]; link != nullptr; link = link->next) {
        if (link->slot != slot)
            continue;
        ++s.listed;
        if (link->record->notified)
            ++s.notified;
    }
    pthread_mutex_unlock(&store->eventLock);
    return s;
}

// Waits (up to 10 s) until n waiters sleep on the event.
bool AwaitSleepers(HANDLE event, int n) {
    auto until = Clock::now() + std::chrono::seconds(10);
    // The count must match exactly, so n is the total of sleepers expected on the event, not the
    // number added since the last call.
    while (SleepersOn(event).listed != n) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Polls pred on the calling thread once a millisecond and returns false only after 10 s. This lets
// a test wait for progress in other threads without a fixed sleep.
template <typename Pred>
bool AwaitTrue(Pred pred) {
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Uses EXPECT because the ASSERT macros return without a value and so fit only void functions; on
// failure the caller gets the null handle.
HANDLE NewEvent(bool manual, bool signalled) {
    HANDLE event = CreateEventA(nullptr, manual, signalled, nullptr);
    EXPECT_NE(event, nullptr);
    return event;
}

// Runs a wait on another thread and keeps its result and when it returned.
struct Waiter {
    // Set last, after result and returned, so a thread that sees true here may read both of them.
    // Joining the thread gives the same guarantee.
    std::atomic<bool> done{false};
    // The start value equals none of the results the tests expect, so a wait that stored nothing
    // is noticed.
    u32 result = 0xDEAD;
    Clock::time_point returned;
    std::thread thread;

    template <typename Fn>
    explicit Waiter(Fn wait) {
        // Started in the body, when the other members are initialised, because the thread writes
        // to them through this. For the same reason a Waiter must keep its address; the tests that
        // need several hold them by unique_ptr.
        thread = std::thread([this, wait] {
            result = wait();
            returned = Clock::now();
            done = true;
        });
    }
    // A test that leaves early on a failed ASSERT still joins here; destroying a std::thread that
    // is joinable would end the process.
    ~Waiter() {
        if (thread.joinable())
            thread.join();
    }
};

TEST(WinportStore, StoreRecordAndEnvironmentNameThisProcess) {
    MyWinportStore* store = GetWinportStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->size, sizeof(MyWinportStore));
    EXPECT_EQ(sizeof(store->slots), 32768u);
    char expected[64];
    // The value is the process id in decimal, an underscore and the store's address in upper-case
    // hex without a prefix: process 1234 with its store at 0x7F00DEAD0000 gives 1234_7F00DEAD0000.
    std::snprintf(expected, sizeof expected, "%u_%llX", static_cast<unsigned>(getpid()),
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(store)));
    const char* value = std::getenv("WinportStore");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, expected);
    // A second run keeps the store.
    EXPECT_EQ(InitWinportStore(), 0);
    EXPECT_EQ(GetWinportStore(), store);
}

// The number before the underscore must be the whole process id, and the hex number after it must
// be non-zero and fit 64 bits. For process 1234, "12345_7F00" is refused because a 5 stands where
// the underscore should be; sixteen F digits just fit, while a 1 followed by sixteen zeros does
// not.
TEST(WinportStore, ParsesOnlyValuesOfTheOwnProcess) {
    struct Case {
        const char* value;
        u32 pid;
        bool taken;
        u64 address;
    };
    const Case cases[] = {
        {"1234_7F00DEAD0000", 1234, true, 0x7F00DEAD0000ull},
        {"1234_7f00dead0000", 1234, true, 0x7F00DEAD0000ull},
        {"1234_aBc", 1234, true, 0xABC},
        {"1234_abcxyz", 1234, true, 0xABC}, // digits up to the first other character
        {"1234_FFFFFFFFFFFFFFFF", 1234, true, ~0ull},
        {"1234_10000000000000000", 1234, false, 0}, // wider than 64 bits
        {"4321_7F00DEAD0000", 1234, false, 0},      // another process
        {"12345_7F00", 1234, false, 0},             // pid is only a prefix of it
        {"123_7F00", 1234, false, 0},
        {"1234_", 1234, false, 0},
        {"1234_xyz", 1234, false, 0},
        {"1234_0", 1234, false, 0},
        {"1234_000", 1234, false, 0},
        {"12347F00", 1234, false, 0},
        {"", 1234, false, 0},
        {nullptr, 1234, false, 0},
        {"0_1", 0, true, 1},
    };
    for (const Case& c : cases) {
        u64 address = 0;
        bool taken = ParseWinportStoreVar(c.value, c.pid, &address);
        EXPECT_EQ(taken, c.taken) << "value \"" << (c.value ? c.value : "(null)") << "\"";
        // The address is compared only when the value was rightly taken; for refused values the
        // test makes no demand on what the output holds.
        if (taken && c.taken) {
            EXPECT_EQ(address, c.address) << "value \"" << c.value << "\"";
        }
    }
}

// The value handed down names the parent's process id, so by the parsing rules above the child
// must refuse it. What the child's variable should hold is rebuilt from the process id and store
// address that the child reports.
TEST(WinportStore, ChildIgnoresTheParentsValueAndCreatesItsOwnStore) {
    const char* parentValue = std::getenv("WinportStore");
    ASSERT_NE(parentValue, nullptr);
    WinportStoreChild::Report child = WinportStoreChild::Run(std::string("'") + parentValue + "'");
    ASSERT_TRUE(child.ok) << child.output;
    EXPECT_NE(child.pid, static_cast<unsigned>(getpid()));
    EXPECT_NE(child.store, 0u);
    EXPECT_EQ(child.waited, 0u) << "the child's own store works";
    char expected[64];
    std::snprintf(expected, sizeof expected, "%u_%llX", child.pid, child.store);
    EXPECT_EQ(child.value, expected) << "the child replaced the inherited value";
}

// The slot byte of an open event is 4, plus 2 for manual reset, plus 1 when signalled: a manual
// event created signalled is 7, an automatic one created clear is 4.
TEST(WinportStore, EventBitsFollowCreateSetResetAndToggle) {
    struct Case {
        bool manual;
        bool signalled;
        u8 bits;
    };
    for (const Case& c : {Case{false, false, 4}, Case{false, true, 5}, Case{true, false, 6}, Case{true, true, 7}}) {
        HANDLE event = NewEvent(c.manual, c.signalled);
        EXPECT_EQ(SlotBits(event), c.bits) << "manual " << c.manual << " signalled " << c.signalled;
        EXPECT_TRUE(ToggleEvent(event));
        // Toggling flips only the lowest bit, 5 to 4 or 6 to 7. Because it runs before SetEvent,
        // the four cases try SetEvent both on a clear event and on one that is already signalled.
        EXPECT_EQ(SlotBits(event), c.bits ^ 1);
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(SlotBits(event), c.bits | 1);
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(SlotBits(event), c.bits & ~1);
        EXPECT_TRUE(CloseHandle(event));
        EXPECT_EQ(SlotBits(event) & kSlotInUse, 0);
        // A freed slot is no event any more.
        EXPECT_FALSE(SetEvent(event));
        EXPECT_FALSE(ResetEvent(event));
        EXPECT_FALSE(ToggleEvent(event));
    }
    int outside = 0;
    EXPECT_FALSE(SetEvent(&outside));
    EXPECT_FALSE(ResetEvent(nullptr));
    EXPECT_FALSE(ToggleEvent(INVALID_HANDLE_VALUE));
    // This is the address just past the last slot, the nearest one that must be refused.
    EXPECT_FALSE(SetEvent(GetWinportStore()->slots + kWinportSlotCount));
}

TEST(WinportStore, SingleWaitResults) {
    HANDLE autoEvent = NewEvent(false, true);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT) << "the first wait cleared it";

    HANDLE manual = NewEvent(true, true);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 100), WAIT_OBJECT_0) << "manual reset stays set";
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    CloseHandle(manual);
    // INFINITE makes the point: with nobody left to signal the event, a wait that went to sleep
    // here would never return.
    EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_FAILED) << "free at the first look";
    int outside = 0;
    EXPECT_EQ(WaitForSingleObject(&outside, INFINITE), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    CloseHandle(autoEvent);
}

TEST(WinportStore, MultipleWaitResults) {
    HANDLE a = NewEvent(false, false);
    HANDLE b = NewEvent(false, true);
    HANDLE c = NewEvent(true, true);
    HANDLE abc[] = {a, b, c};

    // Wait-any: the first signalled in array order; only it is cleared.
    EXPECT_EQ(WaitForMultipleObjects(3, abc, FALSE, 0), 1u);
    // a is clear, so b at index 1 is the first signalled event and is cleared. That leaves c at
    // index 2 for the next two waits, and as a manual event it satisfies both.
    EXPECT_EQ(SlotBits(b) & kSlotSignalled, 0);
    EXPECT_EQ(WaitForMultipleObjects(3, abc, FALSE, 0), 2u);
    EXPECT_EQ(WaitForMultipleObjects(3, abc, FALSE, 0), 2u) << "manual reset stays set";

    // Wait-all: nothing is taken until all are set.
    SetEvent(b);
    // a is still clear, so the wait times out, and b must keep its signal: a wait-all that cleared
    // events one by one would lose it.
    EXPECT_EQ(WaitForMultipleObjects(3, abc, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_NE(SlotBits(b) & kSlotSignalled, 0);
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(3, abc, TRUE, 50), WAIT_OBJECT_0);
    EXPECT_EQ(SlotBits(a) & kSlotSignalled, 0);
    EXPECT_EQ(SlotBits(b) & kSlotSignalled, 0);
    EXPECT_NE(SlotBits(c) & kSlotSignalled, 0);

    // With no handles there is nothing left to wait for, so a wait-all succeeds at once, even with
    // a null array and no time limit.
    EXPECT_EQ(WaitForMultipleObjects(0, nullptr, TRUE, INFINITE), WAIT_OBJECT_0);
    int outside = 0;
    HANDLE withBad[] = {c, &outside};
    // c is signalled and stands first, yet the call fails, so every handle is checked before one
    // is taken.
    EXPECT_EQ(WaitForMultipleObjects(2, withBad, FALSE, 0), WAIT_FAILED) << "bounds are checked first";
    EXPECT_EQ(WaitForMultipleObjects(2, nullptr, FALSE, 0), WAIT_FAILED);

    CloseHandle(a);
    // c is still signalled, but the closed event in front of it makes the wait fail instead of
    // returning index 2.
    EXPECT_EQ(WaitForMultipleObjects(3, abc, FALSE, INFINITE), WAIT_FAILED) << "free at the first look";
    SetEvent(b);
    // b and c are both signalled, so only the closed a is lacking. The wait has to fail rather
    // than sleep for an event that nobody can set.
    EXPECT_EQ(WaitForMultipleObjects(3, abc, TRUE, INFINITE), WAIT_FAILED);
    CloseHandle(b);
    CloseHandle(c);
}

TEST(WinportStore, TimeOutsAreMilliseconds) {
    HANDLE a = NewEvent(false, false);
    HANDLE b = NewEvent(true, false);
    HANDLE ab[] = {a, b};
    struct Case {
        const char* name;
        std::function<u32()> wait;
    };
    const Case cases[] = {
        {"single", [&] { return WaitForSingleObject(a, 300); }},
        {"any", [&] { return WaitForMultipleObjects(2, ab, FALSE, 300); }},
        {"all", [&] {
             // b is a manual event and stays set from here on, while a never is, so the wait-all
             // cannot finish. This case must come last, as a set b would end the "any" case at
             // once.
             SetEvent(b);
             return WaitForMultipleObjects(2, ab, TRUE, 300);
         }},
    };
    for (const Case& c : cases) {
        auto start = Clock::now();
        EXPECT_EQ(c.wait(), WAIT_TIMEOUT) << c.name;
        auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        // The bounds tell the units apart: 300 microseconds would miss the lower one and 300
        // seconds the upper one. The lower bound leaves 10 ms of slack below the requested 300.
        EXPECT_GE(took, 290) << c.name;
        EXPECT_LT(took, 2000) << c.name;
    }
    auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    EXPECT_LT(Clock::now() - start, milliseconds(100));
    CloseHandle(a);
    CloseHandle(b);
}

TEST(WinportStore, SetEventFromAnotherThreadWakesAWaiterPromptly) {
    HANDLE a = NewEvent(false, false);
    HANDLE b = NewEvent(false, false);
    struct Case {
        const char* name;
        HANDLE set;
        std::function<u32()> wait;
        u32 expected;
    };
    HANDLE ab[] = {a, b};
    const Case cases[] = {
        {"single", a, [&] { return WaitForSingleObject(a, INFINITE); }, 0},
        {"single with time-out", a, [&] { return WaitForSingleObject(a, 20000); }, 0},
        {"any", b, [&] { return WaitForMultipleObjects(2, ab, FALSE, 20000); }, 1},
    };
    // The "any" case sets b, the second handle, so its result is index 1; the other two cases wait
    // on a alone and return 0.
    for (const Case& c : cases) {
        Waiter waiter(c.wait);
        // The event is set only once the waiter is listed as asleep. Otherwise the wait might find
        // the event signalled at its first look and the wake-up would go untested.
        ASSERT_TRUE(AwaitSleepers(c.set, 1)) << c.name;
        auto setAt = Clock::now();
        ASSERT_TRUE(SetEvent(c.set));
        waiter.thread.join();
        EXPECT_EQ(waiter.result, c.expected) << c.name;
        EXPECT_LT(waiter.returned - setAt, std::chrono::seconds(1)) << c.name;
        EXPECT_EQ(SlotBits(c.set) & kSlotSignalled, 0) << c.name << ": the waiter took it";
        EXPECT_EQ(SleepersOn(c.set).listed, 0) << c.name;
    }
    CloseHandle(a);
    CloseHandle(b);
}

TEST(WinportStore, AutoResetReleasesExactlyOneWaiterPerSet) {
    HANDLE event = NewEvent(false, false);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::make_unique<Waiter>([event] { return WaitForSingleObject(event, 30000); }));
    ASSERT_TRUE(AwaitSleepers(event, 3));

    auto doneCount = [&] {
        int n = 0;
        for (auto& w : waiters)
            n += w->done ? 1 : 0;
        return n;
    };
    MyWinportStore* store = GetWinportStore();
    for (int released = 1; released <= 3; ++released) {
        // Holding the event lock keeps every waiter from running: exactly
        // one of them is chosen by the set.
        pthread_mutex_lock(&store->eventLock);
        SetEvent(event);
        Sleepers chosen = SleepersOn(event);
        pthread_mutex_unlock(&store->eventLock);
        // A chosen waiter cannot leave the list while this thread holds the lock, so it is still
        // counted. In the first round 3 are listed with 1 notified, and once that one has finished
        // 2 remain.
        EXPECT_EQ(chosen.listed, 4 - released);
        EXPECT_EQ(chosen.notified, 1);
        ASSERT_TRUE(AwaitTrue([&] { return doneCount() == released; }));
        // The others still sleep, and no wake-up went to them.
        Sleepers left = SleepersOn(event);
        EXPECT_EQ(left.listed, 3 - released);
        EXPECT_EQ(left.notified, 0);
        EXPECT_EQ(SlotBits(event) & kSlotSignalled, 0);
        // Gives a waiter that was woken by mistake time to finish before the count is checked
        // again.
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(doneCount(), released);
    }
    for (auto& w : waiters) {
        w->thread.join();
        EXPECT_EQ(w->result, WAIT_OBJECT_0);
    }
    CloseHandle(event);
}

// A single SetEvent has to reach all three sleepers. Since no wait clears a manual event, the
// signal is still there after the last of them has returned.
TEST(WinportStore, ManualResetReleasesEveryWaiterAndStaysSet) {
    HANDLE event = NewEvent(true, false);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::make_unique<Waiter>([event] { return WaitForSingleObject(event, 30000); }));
    ASSERT_TRUE(AwaitSleepers(event, 3));
    SetEvent(event);
    for (auto& w : waiters) {
        w->thread.join();
        EXPECT_EQ(w->result, WAIT_OBJECT_0);
    }
    EXPECT_NE(SlotBits(event) & kSlotSignalled, 0);
    CloseHandle(event);
}

TEST(WinportStore, SettingAnEventWakesNoWaiterOfAnotherSlot) {
    HANDLE a = NewEvent(true, false);
    // Another event in the same wait bucket, so that only the slot tells them apart.
    std::vector<HANDLE> spare;
    HANDLE b = nullptr;
    // The events that do not fit stay open in spare, so their slots remain taken and each new
    // event gets a different one until the bucket matches. Were there 64 buckets, slots 5 and 69
    // would share one: 5 ^ 69 is 64, whose low six bits are zero.
    while (b == nullptr) {
        HANDLE e = NewEvent(false, false);
        if (((SlotOf(e) ^ SlotOf(a)) & (kWaitBucketCount - 1)) == 0)
            b = e;
        else
            spare.push_back(e);
    }
    Waiter onA([a] { return WaitForSingleObject(a, 30000); });
    Waiter onB([b] { return WaitForSingleObject(b, 30000); });
    ASSERT_TRUE(AwaitSleepers(a, 1));
    ASSERT_TRUE(AwaitSleepers(b, 1));
    MyWinportStore* store = GetWinportStore();
    // With the lock held, neither waiter can run between the set and the two reads, so the flags
    // show exactly whom SetEvent chose.
    pthread_mutex_lock(&store->eventLock);
    SetEvent(a);
    EXPECT_EQ(SleepersOn(a).notified, 1);
    EXPECT_EQ(SleepersOn(b).notified, 0);
    pthread_mutex_unlock(&store->eventLock);
    onA.thread.join();
    EXPECT_EQ(onA.result, WAIT_OBJECT_0);
    Sleepers onBNow = SleepersOn(b);
    EXPECT_EQ(onBNow.listed, 1);
    EXPECT_EQ(onBNow.notified, 0);
    SetEvent(b);
    onB.thread.join();
    EXPECT_EQ(onB.result, WAIT_OBJECT_0);
    for (HANDLE e : spare)
        CloseHandle(e);
    CloseHandle(a);
    CloseHandle(b);
}

// Closing an event that is slept on must not leave the sleeper behind. A wait on one event or on
// either of two ends as if the closed event had been signalled, while a wait-all fails because it
// can no longer be completed.
TEST(WinportStore, ClosingAnEventReleasesItsWaiters) {
    struct Case {
        const char* name;
        bool waitAll;
        u32 count;
        u32 expected;
    };
    const Case cases[] = {
        {"single", false, 1, WAIT_OBJECT_0},
        {"any", false, 2, WAIT_OBJECT_0},
        {"all", true, 2, WAIT_FAILED},
    };
    for (const Case& c : cases) {
        HANDLE closing = NewEvent(false, false);
        HANDLE other = NewEvent(false, false);
        HANDLE both[] = {closing, other};
        // With a count of 1 only the closing event is waited on. The time limit is INFINITE and
        // neither event is set, so closing is the only thing that can end the wait. The captured
        // locals outlive the thread, which is joined within the same round.
        Waiter waiter([&] { return WaitForMultipleObjects(c.count, both, c.waitAll, INFINITE); });
        ASSERT_TRUE(AwaitSleepers(closing, 1)) << c.name;
        auto closedAt = Clock::now();
        CloseHandle(closing);
        waiter.thread.join();
        EXPECT_EQ(waiter.result, c.expected) << c.name;
        EXPECT_LT(waiter.returned - closedAt, std::chrono::seconds(1)) << c.name;
        CloseHandle(other);
    }
}

TEST(WinportStore, ACancelledWaiterLeavesNoRecordBehind) {
    HANDLE event = NewEvent(false, false);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* e) -> void* {
                      // The event stays clear until the thread is gone, so only cancellation can
                      // end this wait; the exit value checked below confirms it.
                      WaitForSingleObject(static_cast<HANDLE>(e), INFINITE);
                      return nullptr;
                  },
                  event),
              0);
    ASSERT_TRUE(AwaitSleepers(event, 1));
    pthread_cancel(thread);
    void* exitValue = nullptr;
    pthread_join(thread, &exitValue);
    EXPECT_EQ(exitValue, PTHREAD_CANCELED);
    // A cancelled wait does not return normally, so its record has to be unlinked during the
    // cancellation cleanup. This call takes the event lock too and would block if the dead thread
    // still held it.
    EXPECT_EQ(SleepersOn(event).listed, 0);
    // The lock was released and the event still works.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
}

// A waiter chosen for an automatic-reset event that takes another of its
// events instead hands the wake-up on to the next waiter.
TEST(WinportStore, AWakeUpNotTakenIsPassedOn) {
    HANDLE lock = NewEvent(false, false);
    HANDLE side = NewEvent(false, false);
    // side stands first, so a waiter that finds both events signalled takes index 0 and leaves the
    // lock.
    HANDLE pair[] = {side, lock};
    Waiter first([&] { return WaitForMultipleObjects(2, pair, FALSE, 20000); });
    // The first waiter must be listed before the second one starts; the set below chooses whoever
    // has waited longest.
    ASSERT_TRUE(AwaitSleepers(lock, 1));
    Waiter second([&] { return WaitForSingleObject(lock, 20000); });
    ASSERT_TRUE(AwaitSleepers(lock, 2));

    MyWinportStore* store = GetWinportStore();
    // Both sets happen under one hold of the lock, so the first waiter finds both events signalled
    // when it runs. Without the lock it could take the lock event before side is set.
    pthread_mutex_lock(&store->eventLock);
    SetEvent(lock); // chooses the first waiter, which waited longest
    SetEvent(side); // the first waiter will take this one, listed first
    Sleepers chosen = SleepersOn(lock);
    pthread_mutex_unlock(&store->eventLock);
    EXPECT_EQ(chosen.notified, 1);

    auto setAt = Clock::now();
    first.thread.join();
    second.thread.join();
    EXPECT_EQ(first.result, 0u) << "took the side event";
    // The lock event stayed signalled when the first waiter took side. Unless that waiter passes
    // its wake-up on, the second one sleeps until its 20 s run out and returns WAIT_TIMEOUT.
    EXPECT_EQ(second.result, WAIT_OBJECT_0);
    EXPECT_LT(second.returned - setAt, std::chrono::seconds(1));
    CloseHandle(lock);
    CloseHandle(side);
}

// An automatic-reset event used as a lock, as the recursive lock class does:
// waits that hand the lock on must never lose a wake-up, also when some
// waiters wait on several events and take another one.
TEST(WinportStore, AutoResetEventAsContendedLockLosesNoWakeUp) {
    // Signalled means unlocked: a successful wait clears the event and so takes the lock, and
    // SetEvent gives it back.
    HANDLE lock = NewEvent(false, true);
    HANDLE side = NewEvent(false, false);
    constexpr int kThreads = 6;
    constexpr int kRounds = 1500;
    // A plain long on purpose: only the event used as lock guards it. If two threads were ever
    // inside together, the total could fall short of 6 * 1500 = 9000.
    long counter = 0;
    std::atomic<int> failures{0};
    std::atomic<int> sideTaken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            HANDLE pair[] = {side, lock};
            for (int r = 0; r < kRounds; ++r) {
                if (t % 2 == 0) {
                    // The time limit turns a lost wake-up into a counted failure, where an endless
                    // wait would hang the test.
                    if (WaitForSingleObject(lock, 20000) != WAIT_OBJECT_0) {
                        ++failures;
                        return;
                    }
                } else {
                    // Waits on [side, lock]; side is set now and then and
                    // taken instead of the lock, leaving the lock's wake-up
                    // to be passed on.
                    u32 got = WaitForMultipleObjects(2, pair, FALSE, 20000);
                    if (got == 0) {
                        ++sideTaken;
                        // Taking side does not give the lock, so the round is not counted and is
                        // run again; the loop's ++r cancels this step.
                        --r;
                        continue;
                    }
                    if (got != 1) {
                        ++failures;
                        return;
                    }
                }
                ++counter;
                std::this_thread::yield(); // hold the lock a moment so that others sleep
                // True for r = 0, 97, 194 and so on up to 1455, which is 16 times per thread. side
                // is set before the lock is released, so a waiter on both can find both signalled
                // and leave the lock's wake-up to be passed on.
                if (r % 97 == 0)
                    SetEvent(side);
                SetEvent(lock);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    CloseHandle(lock);
    CloseHandle(side);
}

TEST(WinportStore, FullSlotTableFailsAndHandsAClosedSlotBack) {
    // The test starts from the number of slots that are free now, so events still open elsewhere
    // in the process do not upset it.
    u32 free = CountFreeEventSlots();
    ASSERT_GT(free, 2u);
    std::vector<HANDLE> events;
    events.reserve(free);
    for (u32 i = 0; i < free; ++i) {
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(e, nullptr) << "event " << i;
        events.push_back(e);
    }
    EXPECT_EQ(CountFreeEventSlots(), 0u);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, TRUE, nullptr), nullptr);
    u64 cursor = GetWinportStore()->cursor;
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetWinportStore()->cursor, cursor) << "a failed search leaves the cursor";

    HANDLE middle = events[free / 2];
    ASSERT_TRUE(CloseHandle(middle));
    EXPECT_EQ(CountFreeEventSlots(), 1u);
    HANDLE again = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Only one slot is free, so wherever the search begins it must end at the slot just closed and
    // return the same address.
    EXPECT_EQ(again, middle);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
    // again has the same address as the closed middle event, which is still in this list, so one
    // pass closes every event the test opened.
    for (HANDLE e : events)
        CloseHandle(e);
    EXPECT_EQ(CountFreeEventSlots(), free);
}

TEST(WinportStore, CloseHandleClosesDescriptorsButNeverASlotAddress) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A value wider than a descriptor is none, even when its low half is one.
    HANDLE wide = reinterpret_cast<HANDLE>((std::uintptr_t{1} << 32) | static_cast<std::uintptr_t>(fds[0]));
    // The low 32 bits equal fds[0], so code that cut the handle down to an int would close the
    // pipe's read end. The fcntl call below shows that it is still open.
    EXPECT_FALSE(CloseHandle(wide));
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);

    EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fds[1]))));
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
    char byte;
    // read returns 0, the end of the stream, only when no write end is open; with one still open
    // it would block.
    EXPECT_EQ(read(fds[0], &byte, 1), 0) << "the write end is closed";
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fds[1])))) << "closed already";
    EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fds[0]))));

    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    // Slot addresses are freed, free or not; close() of such a number would
    // fail, so true shows that no descriptor was touched.
    MyWinportStore* store = GetWinportStore();
    for (u32 slot : {0u, kWinportSlotCount / 2, kWinportSlotCount - 1}) {
        // Skips a slot that is in use, because closing it would free an event that belongs to
        // someone else.
        if ((store->slots[slot] & kSlotInUse) == 0) {
            EXPECT_TRUE(CloseHandle(&store->slots[slot])) << "slot " << slot;
        }
    }
}

} // namespace
