#include "service/base/ModuleTimer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

u64 g_nowMs = 0;
u64 ModuleTimerFakeClock() { return g_nowMs; }

std::vector<std::string> g_ran;

class TimedModule : public Module {
public:
    TimedModule(const char* name) : Module(name, nullptr) {}
    void Update() override {
        g_ran.push_back(GetName());
        if (rescheduleOn != nullptr) rescheduleOn->ScheduleUpdate(rescheduleTarget, rescheduleDelay);
    }
    ModuleTimer* rescheduleOn = nullptr;
    Module* rescheduleTarget = nullptr;
    u32 rescheduleDelay = 0;
};

using Strings = std::vector<std::string>;

// Ticks the wheel at the given second (plus ms) and returns what ran.
Strings TickAt(ModuleTimer& wheel, u64 seconds, u64 ms = 0, i64* result = nullptr) {
    g_ran.clear();
    g_nowMs = seconds * 1000 + ms;
    i64 r = wheel.Tick(nullptr);
    if (result != nullptr) *result = r;
    return g_ran;
}

TEST(ModuleTimer, DelaysAndTheirLimits) {
    ModuleTimer wheel(ModuleTimerFakeClock);
    TimedModule day("t_day"), one("t_one"), big("t_big");
    i64 r = 0;
    EXPECT_EQ(TickAt(wheel, 100, 0, &r), Strings{});
    EXPECT_EQ(r, -1);

    g_nowMs = 1000 * 1000 + 500;
    wheel.ScheduleUpdate(&day, 0);      // 0 means one day, not at once
    wheel.ScheduleUpdate(&one, 1);      // the next second
    wheel.ScheduleUpdate(&big, 100000); // longer than a day: one day
    EXPECT_TRUE(ModuleTimer::IsScheduled(&day));

    EXPECT_EQ(TickAt(wheel, 1000, 900, &r), Strings{});
    EXPECT_EQ(r, 100);  // milliseconds to second 1001
    EXPECT_EQ(TickAt(wheel, 1001, 0, &r), Strings{"t_one"});
    EXPECT_EQ(r, (1000 + 86400 - 1001) * 1000);
    EXPECT_FALSE(ModuleTimer::IsScheduled(&one));
    EXPECT_EQ(TickAt(wheel, 87399, 999), Strings{});
    // Same slot: the one scheduled last runs first.
    EXPECT_EQ(TickAt(wheel, 87400, 0, &r), (Strings{"t_big", "t_day"}));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(wheel.NextDueSecond(), 0u);
}

TEST(ModuleTimer, SchedulingAgainKeepsOnlyTheLaterRequest) {
    ModuleTimer wheel(ModuleTimerFakeClock);
    TimedModule m("t_m"), other("t_other");
    g_nowMs = 50 * 1000;
    wheel.ScheduleUpdate(&m, 5);
    wheel.ScheduleUpdate(&m, 10);
    EXPECT_EQ(wheel.NextDueSecond(), 60u);  // the only module moved away from 55
    EXPECT_EQ(TickAt(wheel, 55), Strings{});
    EXPECT_EQ(TickAt(wheel, 60), Strings{"t_m"});

    // A shorter second request wins as well.
    g_nowMs = 100 * 1000;
    wheel.ScheduleUpdate(&m, 30);
    wheel.ScheduleUpdate(&other, 20);
    wheel.ScheduleUpdate(&m, 3);
    EXPECT_EQ(TickAt(wheel, 103), Strings{"t_m"});
    EXPECT_EQ(wheel.NextDueSecond(), 120u);
    EXPECT_EQ(TickAt(wheel, 129), Strings{"t_other"});
    EXPECT_EQ(TickAt(wheel, 200), Strings{});
}

TEST(ModuleTimer, WheelWrapsAndAStallRunsEverythingDue) {
    ModuleTimer wheel(ModuleTimerFakeClock);
    TimedModule a("t_a"), b("t_b"), c("t_c");
    // Second 86000 + 1000 lands in slot 600 after the wrap.
    g_nowMs = 86000ull * 1000;
    wheel.ScheduleUpdate(&a, 1000);
    wheel.ScheduleUpdate(&b, 399);
    wheel.ScheduleUpdate(&c, 2000);
    EXPECT_EQ(TickAt(wheel, 86398), Strings{});
    EXPECT_EQ(TickAt(wheel, 86399), Strings{"t_b"});
    EXPECT_EQ(TickAt(wheel, 86999), Strings{});
    // A tick that comes late takes every slot up to now: the later slot first.
    EXPECT_EQ(TickAt(wheel, 90000), (Strings{"t_c", "t_a"}));
    EXPECT_EQ(wheel.NextDueSecond(), 0u);
}

TEST(ModuleTimer, UpdatesMayRescheduleModulesOfTheSameTick) {
    ModuleTimer wheel(ModuleTimerFakeClock);
    TimedModule retry("t_retry"), peer("t_peer");
    // retry runs first (scheduled last) and asks for peer again in 5 s;
    // peer was already taken off the wheel, so it still runs now.
    retry.rescheduleOn = &wheel;
    retry.rescheduleTarget = &peer;
    retry.rescheduleDelay = 5;
    g_nowMs = 10 * 1000;
    wheel.ScheduleUpdate(&peer, 1);
    wheel.ScheduleUpdate(&retry, 1);
    EXPECT_EQ(TickAt(wheel, 11), (Strings{"t_retry", "t_peer"}));
    EXPECT_TRUE(ModuleTimer::IsScheduled(&peer));
    EXPECT_FALSE(ModuleTimer::IsScheduled(&retry));
    EXPECT_EQ(TickAt(wheel, 16), Strings{"t_peer"});

    // A module destroyed while waiting leaves the wheel.
    {
        TimedModule gone("t_gone");
        wheel.ScheduleUpdate(&gone, 2);
    }
    EXPECT_EQ(TickAt(wheel, 30), Strings{});
    EXPECT_EQ(TickAt(wheel, 40), Strings{});
    EXPECT_EQ(wheel.NextDueSecond(), 0u);
}

TEST(ModuleTimer, DestroyedModulesAndWheelsUnlinkFromTheMiddleOfASlot) {
    ModuleTimer wheel(ModuleTimerFakeClock);
    TimedModule first("t_first"), last("t_last");
    g_nowMs = 10 * 1000;
    // Chain of the slot: last, middle, first (the one scheduled last leads).
    wheel.ScheduleUpdate(&first, 3);
    auto middle = std::make_unique<TimedModule>("t_middle");
    wheel.ScheduleUpdate(middle.get(), 3);
    wheel.ScheduleUpdate(&last, 3);
    middle.reset();
    EXPECT_EQ(TickAt(wheel, 13), (Strings{"t_last", "t_first"}));

    // The leading link of a slot.
    g_nowMs = 20 * 1000;
    wheel.ScheduleUpdate(&first, 2);
    auto lead = std::make_unique<TimedModule>("t_lead");
    wheel.ScheduleUpdate(lead.get(), 2);
    lead.reset();
    EXPECT_EQ(TickAt(wheel, 22), Strings{"t_first"});

    // A wheel that goes away takes its modules off, so another wheel may
    // have them.
    {
        ModuleTimer other(ModuleTimerFakeClock);
        other.ScheduleUpdate(&first, 1);
        other.ScheduleUpdate(&last, 1);
        EXPECT_TRUE(ModuleTimer::IsScheduled(&first));
    }
    EXPECT_FALSE(ModuleTimer::IsScheduled(&first));
    EXPECT_FALSE(ModuleTimer::IsScheduled(&last));
    g_nowMs = 30 * 1000;
    wheel.ScheduleUpdate(&first, 1);
    EXPECT_EQ(TickAt(wheel, 31), Strings{"t_first"});
}

} // namespace
