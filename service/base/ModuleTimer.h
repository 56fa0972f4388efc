#pragma once
// The module timer: a wheel of 86400 one-second slots on which a module asks
// for its update operation to run again on the main thread after a number of
// seconds (the listeners retry ports that could not be opened this way).
// Seconds are whole seconds of the 64-bit monotonic millisecond clock. A
// module is on the wheel at most once: scheduling it again keeps only the
// later request.
//
// The wheel is not locked: ScheduleUpdate and Tick run only on the main
// thread (Tick in the main loop, ScheduleUpdate from module updates).

#include "core/winport/WinTypes.h"
#include "service/base/Module.h"

class ModuleTimer {
public:
    static constexpr u32 kSlots = 86400;
    // Milliseconds of a monotonic clock.
    using Clock = u64 (*)();

    // An empty wheel reading clock (GetTickCount64 when null). Throws
    // FX_NoMem when the slots cannot be allocated.
    explicit ModuleTimer(Clock clock);
    // Takes every module off the wheel.
    ~ModuleTimer();
    ModuleTimer(const ModuleTimer&) = delete;
    ModuleTimer& operator=(const ModuleTimer&) = delete;

    // The wheel of the process, driven by the main loop.
    static ModuleTimer& Global();

    // Runs module's update after delaySeconds: 1 to 86400 are used as they
    // are, 0 and anything larger mean 86400. A module already on the wheel
    // is moved.
    void ScheduleUpdate(Module* module, u32 delaySeconds);
    // Runs the updates that are due: the later slot first, and within a slot
    // the module scheduled last first. Every module taken off the wheel
    // counts as not scheduled before the first of them runs, so an update
    // may schedule any of them again. Returns the milliseconds until the
    // next due second, or -1 when nothing is scheduled. An exception from an
    // update goes to onError (may be null) and the other updates still run.
    i64 Tick(Module::ErrorCallback onError);

    // True while module waits on this wheel.
    static bool IsScheduled(const Module* module) { return module->m_timerLink.prev != nullptr; }
    // The second at which the next module falls due; 0 when none.
    u64 NextDueSecond() const { return m_nextDue; }

private:
    // Distance in slots (1 .. kSlots - 1) from slot `from` to the next slot
    // that holds a module; 0 when every other slot is empty.
    u32 DistanceToNextUsed(u64 from) const;
    // Runs the updates of the chain, having cleared every link first.
    void RunCollected(Module::TimerLink* first, Module::ErrorCallback onError);

    Clock m_clock;
    Module::TimerLink* m_slots;
    u64 m_nextDue = 0;
};
