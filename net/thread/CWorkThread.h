#pragma once
// CWorkThread: base of the objects that own one long-running thread (the
// SMTP servers and their items, remote-manager connections, WCCP, the URL
// reporter). A derived class supplies Run; Start runs it on a thread of its
// own, the body watches the stop event, and Stop asks it to end, waits up to
// the stop time-out and cancels it when it does not end in time. Stop (and
// so the destructor) joins the thread once its body has ended: nothing of it
// still runs afterwards, not even its thread-local clean-up. A self-closing
// thread (kCloseOnExit) is detached instead.
//
// Handles are events of the portability layer (WinportStore.h); 0 = none.
// Start and Stop are called by the owner thread only.
//
// By default every Start makes a new thread. A launcher (SetLauncher) may
// run the body on a thread it already has instead (a pool's worker, which
// goes back to its pool when the body returns): short-lived objects started
// by the thousand then cost no thread creation each.

#include <pthread.h>

#include "core/winport/WinTypes.h"

class CWorkThread {
public:
    // Flag bit 0: the thread closes its running event itself when its body
    // returns (so an object may delete itself at the end of Run).
    static constexpr u32 kCloseOnExit = 1;
    // Runs entry(argument) on some thread, once; 0 when it will run, else
    // an error number (as pthread_create).
    using Launcher = int (*)(void* (*entry)(void*), void* argument);

    // Creates the stop event (manual reset, not signalled). secondValue is
    // kept and not used by the base.
    CWorkThread(u32 stopTimeoutMs, u32 secondValue, u32 flags);
    // Stop, then closes the stop event. A derived class whose Run uses its
    // own members calls Stop in its own destructor first.
    virtual ~CWorkThread();
    CWorkThread(const CWorkThread&) = delete;
    CWorkThread& operator=(const CWorkThread&) = delete;

    // The thread body.
    virtual void Run() = 0;
    // 1 started, 0 failed (no stop event, no running event, or the thread
    // could not be made; the object stays startable). A thread that still
    // exists is stopped first, so one object never has two threads.
    virtual int Start();
    // Sets the stop event and waits up to the stop time-out for the body to
    // return; a body that does not is cancelled (pthread_cancel), and its
    // end is awaited up to the time-out again. Then the running event is
    // closed and an ended own thread joined. Nothing when no thread exists.
    virtual void Stop();

    // False when no thread exists; else waits up to ms on the running event
    // and is true when it was not signalled in that time (0: a quick look).
    bool IsStillRunning(u32 ms);

    // The body's way to notice a stop: WaitForSingleObject(GetStopEvent(),
    // 0 or a short time) returns 0 once Stop was called.
    HANDLE GetStopEvent() const { return m_stopEvent; }
    void SetStackSize(u64 bytes) { m_stackSize = bytes; }
    // The launcher of later Starts (null: a new thread of the stack size).
    // Not with kCloseOnExit.
    void SetLauncher(Launcher launcher) { m_launcher = launcher; }
    u32 GetStopTimeout() const { return m_stopTimeoutMs; }

private:
    static void* ThreadEntry(void* object);
    static void OnCancelled(void* object);
    // Marks the body as ended (under m_endLock) and sets the running event.
    void MarkEnded();
    // Joins the own thread Stop has taken when its body has ended, else
    // detaches it; nothing for a launched or self-closing one.
    void Release(pthread_t thread);

    HANDLE m_stopEvent = nullptr;
    HANDLE m_runningEvent = nullptr;
    pthread_t m_thread = 0;
    u32 m_stopTimeoutMs;
    u32 m_secondValue;
    u64 m_stackSize = 0;
    Launcher m_launcher = nullptr;
    u32 m_flags;
    // Guards the cancel against a thread that has just ended: a detached
    // thread's id must not be used once it may be gone.
    pthread_mutex_t m_endLock = PTHREAD_MUTEX_INITIALIZER;
    bool m_ended = true;
    // The current thread is an own joinable one (owner thread only).
    bool m_joinable = false;
};
