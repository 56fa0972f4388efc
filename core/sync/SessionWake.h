#pragma once
// SessionWake: asks the session that a thread runs to end now, and wakes it
// wherever it waits. A session asked to give way to another client would
// otherwise run on until its own wait ends: a connect to a host that never
// answers, an origin's slow answer, a name lookup, a scan's verdict.
// - The thread that runs a session installs the session's wake (Install);
//   the waits of the process's sockets and events on that thread enter it
//   for as long as they wait (Wait), naming how to wake them: a socket wait
//   shuts its descriptors down, an event wait nudges its event.
// - Ask (any thread) marks the session and wakes the wait it is in; a wait
//   entered later returns at once. Waiters look at Asked() after every
//   wait and end the session with an error.
// - The wake-up runs under the wake's lock, between a wait's entry and its
//   leaving: a descriptor it shuts down is still the waiter's, who closes
//   nothing before it has left.
// A thread without a wake (the listener, helpers) pays one thread-local
// read per wait.

#include <atomic>

#include "core/sync/FMutex.h"
#include "core/winport/WinTypes.h"

class FEvent;

class SessionWake {
public:
    SessionWake() = default;
    // Uninstalls itself from the calling thread when it is installed there.
    ~SessionWake();
    SessionWake(const SessionWake&) = delete;
    SessionWake& operator=(const SessionWake&) = delete;

    // The wake of the calling thread's session; null when none.
    static SessionWake* Current();
    // Makes wake the calling thread's (null: none); returns the one before.
    static SessionWake* Install(SessionWake* wake);

    // Any thread: the session is to end, for reason (a constant text, kept
    // from the first ask). Wakes the wait it is in. True at the first ask.
    // Neither blocks nor calls back into the caller: callers may hold their
    // own locks.
    bool Ask(const char* reason);
    bool Asked() const { return m_asked.load(); }
    // The first ask's reason; null while not asked.
    const char* GetReason() const { return m_reason.load(); }
    // Whether the calling thread's session was asked to end.
    static bool CurrentAsked();
    // Whether its session is in a wait that an ask would wake now.
    bool InWait();

    // One wait of the calling thread's session, from construction to
    // destruction. While it lasts, an ask calls wake(argument) under the
    // wake's lock: it must neither block nor call the wake. Nothing is
    // entered when the thread has no wake, or is in a wait already.
    class Wait {
    public:
        Wait(void (*wake)(void* argument), void* argument);
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        // The session was asked to end, before or during the wait: the wait
        // is to end with an error.
        bool Asked() const { return m_wake != nullptr && m_wake->Asked(); }
        // The flag the wait's own loop looks at (null without a wake).
        const std::atomic<bool>* Flag() const { return m_wake != nullptr ? &m_wake->m_asked : nullptr; }

    private:
        SessionWake* m_wake;
        bool m_entered = false;
    };

    // Wakes: shuts down the descriptor (an i32 in the pointer) for reading
    // and writing; nudges an FEvent.
    static void ShutDownDescriptor(void* descriptor);
    static void* DescriptorArgument(i32 fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); }
    static void NudgeEvent(void* event);
    // event.Wait(ms) as a wait of the calling thread's session: 0 at once,
    // or as soon as the session is asked to end (CurrentAsked tells).
    static u32 WaitEvent(FEvent& event, u32 ms);

private:
    FMutex m_lock;
    std::atomic<bool> m_asked{false};
    std::atomic<const char*> m_reason{nullptr};
    // The wait in progress (under m_lock); null: none.
    void (*m_wake)(void* argument) = nullptr;
    void* m_argument = nullptr;
};
