#pragma once
// Crash guard: lets a thread survive a segmentation fault inside a piece of
// work that may meet damaged or hostile data. It is a last resort: the
// work's own state (locks held, memory allocated) is not repaired, and
// parsers must not rely on it.
//
//   if (EnterCrashGuard() != 0) { give the work up; return; }
//   ... work ...
//   LeaveCrashGuard();
//
// EnterCrashGuard() gives 0 when the guard is armed. When the work faults,
// control comes back out of EnterCrashGuard() a second time with -1, on the
// same thread; the guard is gone then and must not be left. -1 also comes
// at once when no guard record could be allocated. Guards nest (a fault is
// caught by the innermost guard of the faulting thread) and are per thread.
// The function that armed a guard must not return while it is armed.
//
// Records of every thread and every module of the process hang in one list
// in the handle store, under the store's recursive guard lock.

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

struct CrashGuardRecord {
    CrashGuardRecord* next; // next record of the list (newest first)
    pthread_t thread;       // the thread that armed the guard
    sigjmp_buf jump;        // taken in the arming caller's frame, signal mask saved
};

// Allocates an unlisted record; null when memory is short.
CrashGuardRecord* CrashGuardNewRecord();

// Lists the record for the calling thread and installs OnCrashSignal as the
// SIGSEGV handler of the process. Returns 0.
int CrashGuardArm(CrashGuardRecord* record);

// Frees a record after its caught fault (the handler has unlinked it).
// Returns -1.
int CrashGuardCaught(CrashGuardRecord* record);

// The jump buffer must be taken in the caller's own frame: a jump back into
// a function that has already returned would land in a dead frame. Hence a
// macro rather than a function.
#define EnterCrashGuard()                                                          \
    __extension__({                                                                \
        int vxGuardResult_ = -1;                                                   \
        CrashGuardRecord* const vxGuardRecord_ = CrashGuardNewRecord();            \
        if (vxGuardRecord_ != nullptr) {                                           \
            if (sigsetjmp(vxGuardRecord_->jump, 1) == 0)                           \
                vxGuardResult_ = CrashGuardArm(vxGuardRecord_);                    \
            else                                                                   \
                vxGuardResult_ = CrashGuardCaught(vxGuardRecord_);                 \
        }                                                                          \
        vxGuardResult_;                                                            \
    })

// Unlinks and frees the most recently armed record of the calling thread;
// nothing when the thread has none.
void LeaveCrashGuard();

// The SIGSEGV handler. A fault of a thread with an armed guard jumps back
// into that guard's EnterCrashGuard() with -1. Otherwise the signal goes on
// to the handler that was installed before, or takes its default action
// (the process ends and dumps core as it would without the guard).
void OnCrashSignal(int signal, siginfo_t* info, void* context);
