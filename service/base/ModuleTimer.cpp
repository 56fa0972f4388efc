#include "service/base/ModuleTimer.h"

#include <cstdlib>
#include <new>

#include "core/errors/FX_Exceptions.h"
#include "core/winport/ThreadClock.h"

namespace {

u64 TickClock() { return GetTickCount64(); }

} // namespace

ModuleTimer& ModuleTimer::Global() {
    static ModuleTimer wheel(nullptr);
    return wheel;
}

ModuleTimer::ModuleTimer(Clock clock) : m_clock(clock != nullptr ? clock : TickClock) {
    m_slots = static_cast<Module::TimerLink*>(std::calloc(kSlots, sizeof(Module::TimerLink)));
    if (m_slots == nullptr) throw FX_NoMem();
}

ModuleTimer::~ModuleTimer() {
    for (u32 i = 0; i < kSlots; i++) {
        while (m_slots[i].next != nullptr) m_slots[i].next->Unlink();
    }
    std::free(m_slots);
}

u32 ModuleTimer::DistanceToNextUsed(u64 from) const {
    for (u32 d = 1; d < kSlots; d++)
        if (m_slots[(from + d) % kSlots].next != nullptr) return d;
    return 0;
}

void ModuleTimer::ScheduleUpdate(Module* module, u32 delaySeconds) {
    Module::TimerLink* link = &module->m_timerLink;
    if (link->prev != nullptr) {
        link->Unlink();
        if (m_nextDue != 0 && m_slots[m_nextDue % kSlots].next == nullptr) {
            u32 d = DistanceToNextUsed(m_nextDue);
            m_nextDue = d == 0 ? 0 : m_nextDue + d;
        }
    }
    if (delaySeconds == 0 || delaySeconds > kSlots) delaySeconds = kSlots;

    u64 due = m_clock() / 1000 + delaySeconds;
    if (m_nextDue == 0 || due < m_nextDue) m_nextDue = due;

    Module::TimerLink* slot = &m_slots[due % kSlots];
    link->next = slot->next;
    if (link->next != nullptr) link->next->prev = &link->next;
    link->prev = &slot->next;
    slot->next = link;
}

i64 ModuleTimer::Tick(Module::ErrorCallback onError) {
    if (m_nextDue == 0) return -1;
    Module::TimerLink* collected = nullptr;
    i64 result;
    for (;;) {
        u64 nowMs = m_clock();
        u64 now = nowMs / 1000;
        if (now < m_nextDue) {
            result = static_cast<i64>(m_nextDue * 1000 - nowMs);
            break;
        }
        // Take the slots from the next due second up to now; each slot's
        // list goes in front of what was taken before.
        u64 span = now - m_nextDue + 1;
        if (span > kSlots) span = kSlots;
        for (u64 i = 0; i < span; i++) {
            Module::TimerLink* slot = &m_slots[(m_nextDue + i) % kSlots];
            Module::TimerLink* first = slot->next;
            if (first == nullptr) continue;
            Module::TimerLink* last = first;
            while (last->next != nullptr) last = last->next;
            slot->next = nullptr;
            last->next = collected;
            collected = first;
        }
        u32 d = DistanceToNextUsed(m_nextDue);
        // The slot of the old next due second is empty now, so d == 0 means
        // the wheel is empty.
        if (d == 0) {
            m_nextDue = 0;
            result = -1;
            break;
        }
        m_nextDue += d;
    }
    RunCollected(collected, onError);
    return result;
}

void ModuleTimer::RunCollected(Module::TimerLink* first, Module::ErrorCallback onError) {
    if (first == nullptr) return;
    u64 count = 0;
    for (Module::TimerLink* l = first; l != nullptr; l = l->next) count++;

    // Every link is cleared before any update runs, so an update may put
    // any of these modules back on the wheel.
    Module* stackList[64];
    Module** modules = count <= 64 ? stackList : static_cast<Module**>(std::malloc(count * sizeof(Module*)));
    u64 n = 0;
    while (first != nullptr) {
        Module::TimerLink* next = first->next;
        first->prev = nullptr;
        first->next = nullptr;
        if (modules != nullptr) {
            modules[n++] = first->owner;
        } else {
            // Out of memory for the list: this one waits for the next second.
            ScheduleUpdate(first->owner, 1);
        }
        first = next;
    }
    for (u64 i = 0; i < n; i++) Module::RunUpdate(modules[i], onError);
    if (modules != stackList) std::free(modules);
}
