/*
 * Interrupts a thread's blocking wait from another thread. A Wait finds its thread's installed
 * wake and registers a callback there; Ask sets a flag that is not cleared again and runs the
 * callback. Both work under m_lock, as does the Wait's destructor when it withdraws the callback.
 */
#include "core/sync/SessionWake.h"

#include <stdint.h>
#include <sys/socket.h>

#include "core/sync/FEvent.h"

namespace {

thread_local SessionWake* t_current = nullptr;

}  // namespace

SessionWake::~SessionWake() {
    if (t_current == this) t_current = nullptr;
}

SessionWake* SessionWake::Current() { return t_current; }

SessionWake* SessionWake::Install(SessionWake* wake) {
    SessionWake* before = t_current;
    t_current = wake;
    return before;
}

bool SessionWake::Ask(const char* reason) {
    m_lock.Lock();
    const bool first = !m_asked.load();
    if (first) {
        m_reason.store(reason);
        // Before the wake-up: a waiter woken, or about to wait, finds it.
        m_asked.store(true);
        if (m_wake != nullptr) m_wake(m_argument);
    }
    m_lock.Unlock();
    return first;
}

bool SessionWake::InWait() {
    m_lock.Lock();
    const bool waiting = m_wake != nullptr;
    m_lock.Unlock();
    return waiting;
}

bool SessionWake::CurrentAsked() { return t_current != nullptr && t_current->Asked(); }

SessionWake::Wait::Wait(void (*wake)(void* argument), void* argument) : m_wake(t_current) {
    if (m_wake == nullptr) return;
    m_wake->m_lock.Lock();
    // Checked under the lock Ask holds: either Ask finds this callback, or this wait finds m_asked
    // set and stays out. A nested wait leaves the outer callback in place.
    if (m_wake->m_wake == nullptr && !m_wake->m_asked.load()) {
        m_wake->m_wake = wake;
        m_wake->m_argument = argument;
        m_entered = true;
    }
    m_wake->m_lock.Unlock();
}

SessionWake::Wait::~Wait() {
    // A nested wait that never entered must not clear the outer wait's callback.
    if (!m_entered) return;
    // Once left, no ask touches what the wait named any more.
    m_wake->m_lock.Lock();
    m_wake->m_wake = nullptr;
    m_wake->m_argument = nullptr;
    m_wake->m_lock.Unlock();
}

void SessionWake::ShutDownDescriptor(void* descriptor) {
    const i32 fd = static_cast<i32>(reinterpret_cast<intptr_t>(descriptor));
    // Shutting down, unlike closing, keeps the descriptor number taken, so it cannot be reused
    // under the waiter.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void SessionWake::NudgeEvent(void* event) { static_cast<FEvent*>(event)->Nudge(); }

u32 SessionWake::WaitEvent(FEvent& event, u32 ms) {
    Wait wait(NudgeEvent, &event);
    // Returns before event.Wait, so an automatic-reset flag is not consumed.
    if (wait.Asked()) return 0;
    return event.Wait(ms, wait.Flag());
}
