#pragma once
// The recursive lock that shared objects of the common library and the
// service derive from. Its state is one atomic word (free, held, held with
// waiters) plus the holder's kernel thread id: a lock taken and freed without
// contention makes no system call and never touches the handle store. A
// thread that finds it held looks again for a few microseconds, then sleeps:
// on the word itself (a futex) when the lock has no extra events, else on the
// lock's automatic-reset event of the handle store together with the owner's
// extra events (stop events), so that it can give up when one is signalled.
// An unlock wakes one sleeper when someone may be waiting.
//
// Two threads are never inside one lock at once. A waiter whose time-out
// expires fails its call; with the takeover flag set it frees the lock only
// when the holder thread no longer exists (it exited while holding it), never
// under a live holder.

#include "core/winport/WinTypes.h"

class CMyThreadSave {
public:
    // No handles, free, no time-out limit, no takeover; with create, Create
    // with no extra events. Without handles the object does not lock: Lock
    // and Unlock return true at once.
    explicit CMyThreadSave(bool create);
    // Close.
    virtual ~CMyThreadSave();

    CMyThreadSave(const CMyThreadSave&) = delete;
    CMyThreadSave& operator=(const CMyThreadSave&) = delete;

    // Takes the calling thread's lock, or waits for it up to timeoutMs
    // milliseconds (-1: the default time-out; a negative default: no limit).
    // A thread that holds the lock takes it again (recursion + 1). True when
    // the caller holds the lock; false on time-out, when an extra event was
    // signalled, or when the wait failed.
    virtual bool Lock(i32 timeoutMs = -1);
    // False when the caller is not the holder. Otherwise one level of
    // recursion is dropped, and the last one frees the lock; true.
    virtual bool Unlock();

    // Closes an existing lock event, then builds the handle array: a new lock
    // event (automatic reset, not signalled; the lock starts free) followed by
    // the n event handles given after n. The extra events stay the caller's: the
    // lock never closes them. False, with no handles left, when the event or
    // the array cannot be made.
    bool Create(u32 n, ...);
    // Closes the lock event and frees the handle array; the extra events stay
    // open. Afterwards the object does not lock.
    void Close();

    // Milliseconds Lock(-1) waits; negative means no limit.
    void SetDefaultTimeout(i32 ms) { m_defaultTimeout = ms; }
    // With takeover on, a waiter whose time-out expires frees the lock held
    // by a thread that has exited, and waits again.
    void SetTakeover(bool on) { m_takeover = on ? 1 : 0; }

    // Called each time a waiter's time-out expires while the lock is held;
    // holder is the holder's kernel thread id (0 when it was just freed).
    // Logs the stall through the reporter (see SetStallReporter), or as one
    // line on standard error when none is set. A stall that happens while
    // another one is being reported (the log's own lock stalling) is
    // dropped rather than reported recursively.
    static void OnStall(const CMyThreadSave* lock, u32 holder, u32 waitedMs);

    // Receives the stalls of every lock; the service points it at its
    // global log once that log exists. Null restores the standard-error line.
    using StallReporter = void (*)(const CMyThreadSave* lock, u32 holder, u32 waitedMs);
    static void SetStallReporter(StallReporter reporter);

private:
    // Takes the state word when it is free, marking it held with waiters
    // (so that the unlock wakes the next one); true when it was free.
    bool TakeContended();
    // Looks at the word a few times; true when it was free and is now held.
    bool SpinForFree();
    // Sleeps until an unlock may have freed the word, at most ms: WAIT_OBJECT_0
    // for a wake-up (which may be stale), WAIT_TIMEOUT, or the result of the
    // wait on the extra events.
    u32 SleepHeld(u32 ms);
    // Wakes one sleeper.
    void WakeOne();
    // Frees the state word for a holder that exited; wakes a waiter.
    void Release();

    // Handle 0 is the lock event; 1..n are the owner's extra events.
    HANDLE* m_handles = nullptr;
    // kFree, kHeld or kHeldWaited; changed atomically only.
    i32 m_state = 0;
    // Kernel thread id of the holder, 0 when free; changed atomically only.
    i32 m_owner = 0;
    // Levels the holder has taken; touched only by the holder.
    i32 m_recursion = 0;
    u32 m_handleCount = 0;
    i32 m_defaultTimeout = -1;
    u8 m_takeover = 0;
};
