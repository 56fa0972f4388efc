#include "core/sync/CMyThreadSave.h"

#include <cstdio>

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/sync/Futex.h"
#include "core/sync/WinportStore.h"
#include "core/winport/ThreadClock.h"

namespace {

// States of the lock word.
constexpr i32 kFree = 0;
constexpr i32 kHeld = 1;        // no thread waits
constexpr i32 kHeldWaited = 2;  // a thread may sleep on the lock event

i32 CallerId() { return static_cast<i32>(GetCurrentThreadId()); }

// True when no thread with this kernel id exists in the process any more. A
// recycled id looks alive, which only means the lock is not taken over.
bool ThreadIsGone(i32 tid) {
    return syscall(SYS_tgkill, getpid(), tid, 0) == -1 && errno == ESRCH;
}

// Rounds of looking at a held word before sleeping: the shared objects hold
// their locks for a write or a table update, so a waiter that looks again for
// a few microseconds mostly gets the lock without a sleep and a wake-up.
constexpr int kSpinRounds = 64;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

CMyThreadSave::CMyThreadSave(bool create) {
    if (create)
        Create(0);
}

CMyThreadSave::~CMyThreadSave() { Close(); }

bool CMyThreadSave::Create(u32 n, ...) {
    Close();
    __atomic_store_n(&m_owner, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&m_state, kFree, __ATOMIC_RELEASE);
    m_recursion = 0;
    m_handleCount = 0;

    HANDLE* handles = static_cast<HANDLE*>(calloc(static_cast<size_t>(n) + 1, sizeof(HANDLE)));
    if (handles == nullptr)
        return false;
    // The event carries wake-ups only: the lock word says whether it is free.
    handles[0] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (handles[0] == nullptr) {
        free(handles);
        return false;
    }
    va_list extra;
    va_start(extra, n);
    for (u32 i = 1; i <= n; ++i)
        handles[i] = va_arg(extra, HANDLE);
    va_end(extra);

    m_handles = handles;
    m_handleCount = n + 1;
    return true;
}

void CMyThreadSave::Close() {
    if (m_handles == nullptr)
        return;
    CloseHandle(m_handles[0]);
    free(m_handles);
    m_handles = nullptr;
    m_handleCount = 0;
}

bool CMyThreadSave::TakeContended() {
    // Whoever takes the word this way cannot know whether others still
    // sleep, so it leaves it marked: its unlock then wakes one of them.
    return __atomic_exchange_n(&m_state, kHeldWaited, __ATOMIC_ACQ_REL) == kFree;
}

bool CMyThreadSave::SpinForFree() {
    for (int round = 0; round < kSpinRounds; ++round) {
        CpuRelax();
        i32 expected = kFree;
        if (__atomic_load_n(&m_state, __ATOMIC_RELAXED) == kFree &&
            __atomic_compare_exchange_n(&m_state, &expected, kHeld, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

u32 CMyThreadSave::SleepHeld(u32 ms) {
    if (m_handleCount > 1)
        return WaitForMultipleObjects(m_handleCount, m_handles, FALSE, ms);
    // Without extra events the word itself is slept on: the kernel keeps the
    // sleepers, so an unlock wakes one in constant time however many wait.
    if (ms == 0)
        return WAIT_TIMEOUT;
    FutexWait(&m_state, static_cast<u32>(kHeldWaited), ms);
    return WAIT_OBJECT_0;
}

void CMyThreadSave::WakeOne() {
    if (m_handleCount > 1)
        SetEvent(m_handles[0]);
    else
        FutexWake(&m_state, 1);
}

void CMyThreadSave::Release() {
    __atomic_store_n(&m_state, kFree, __ATOMIC_RELEASE);
    WakeOne();
}

bool CMyThreadSave::Lock(i32 timeoutMs) {
    if (m_handles == nullptr)
        return true;
    i32 self = CallerId();
    if (__atomic_load_n(&m_owner, __ATOMIC_ACQUIRE) == self) {
        ++m_recursion;
        return true;
    }
    i32 expected = kFree;
    if (!__atomic_compare_exchange_n(&m_state, &expected, kHeld, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED) &&
        !SpinForFree()) {
        i32 limit = timeoutMs == -1 ? m_defaultTimeout : timeoutMs;
        u32 waitMs = limit < 0 ? INFINITE : static_cast<u32>(limit);
        u64 start = FutexClockNs();
        for (;;) {
            if (TakeContended())
                break;
            // A wake-up may be stale (left by an unlock nobody waited for):
            // the loop looks at the word again and sleeps for the rest.
            u32 rc = SleepHeld(FutexRemainingMs(start, waitMs));
            if (rc == WAIT_OBJECT_0)
                continue;
            if (rc != WAIT_TIMEOUT)
                return false;  // a stop event was signalled, or the wait failed
            if (TakeContended())
                break;  // freed just as the time ran out

            i32 holder = __atomic_load_n(&m_owner, __ATOMIC_ACQUIRE);
            OnStall(this, static_cast<u32>(holder), waitMs);
            // A live holder keeps its lock whatever the flag says: freeing it
            // would put two threads inside the object at once.
            if (!m_takeover || holder == 0 || !ThreadIsGone(holder))
                return false;
            // The holder exited without unlocking and can never unlock now:
            // free the lock on its behalf, then compete for it like any
            // waiter. Only the owner id names the holder, so only the waiter
            // that clears it frees the word.
            i32 gone = holder;
            if (__atomic_compare_exchange_n(&m_owner, &gone, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                m_recursion = 0;
                Release();
            }
            start = FutexClockNs();
        }
    }
    __atomic_store_n(&m_owner, self, __ATOMIC_RELEASE);
    m_recursion = 1;
    return true;
}

bool CMyThreadSave::Unlock() {
    if (m_handles == nullptr)
        return true;
    if (__atomic_load_n(&m_owner, __ATOMIC_ACQUIRE) != CallerId())
        return false;
    if (--m_recursion > 0)
        return true;
    // Clear the owner before the word lets the next thread in; wake a
    // sleeper only when one may be there.
    __atomic_store_n(&m_owner, 0, __ATOMIC_RELEASE);
    if (__atomic_exchange_n(&m_state, kFree, __ATOMIC_ACQ_REL) == kHeldWaited)
        WakeOne();
    return true;
}

namespace {

CMyThreadSave::StallReporter g_stallReporter = nullptr;  // atomic access only
bool g_reportingStall = false;                           // atomic access only

}  // namespace

void CMyThreadSave::SetStallReporter(StallReporter reporter) {
    __atomic_store_n(&g_stallReporter, reporter, __ATOMIC_RELEASE);
}

void CMyThreadSave::OnStall(const CMyThreadSave* lock, u32 holder, u32 waitedMs) {
    // One report at a time: the reporter's log takes a lock of its own, and
    // a stall there must not report itself again and again.
    if (__atomic_exchange_n(&g_reportingStall, true, __ATOMIC_ACQ_REL))
        return;
    StallReporter reporter = __atomic_load_n(&g_stallReporter, __ATOMIC_ACQUIRE);
    if (reporter != nullptr)
        reporter(lock, holder, waitedMs);
    else
        fprintf(stderr, "Lock %p: waited %u ms, still held by thread %u\n", static_cast<const void*>(lock),
                waitedMs, holder);
    __atomic_store_n(&g_reportingStall, false, __ATOMIC_RELEASE);
}
