// Crash guard records and the SIGSEGV handler that jumps back to them.

#include "core/sync/CrashGuard.h"

#include <cstdlib>

#include "core/sync/SignalPassOn.h"
#include "core/sync/store/CrashGuardList.h"

namespace {

// The SIGSEGV action found when this module installed its handler; written
// under the guard lock before the handler is installed.
struct sigaction g_previousAction;

// Unlinks the newest record of the thread from the list; null when it has
// none. Call with the guard lock held.
CrashGuardRecord* UnlinkNewestOf(void** head, pthread_t thread) {
    for (auto** link = reinterpret_cast<CrashGuardRecord**>(head); *link != nullptr; link = &(*link)->next) {
        CrashGuardRecord* record = *link;
        if (pthread_equal(record->thread, thread)) {
            *link = record->next;
            return record;
        }
    }
    return nullptr;
}

void InstallHandler() {
    struct sigaction current {};
    sigaction(SIGSEGV, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnCrashSignal)
        return;
    g_previousAction = current;
    struct sigaction ours {};
    ours.sa_sigaction = OnCrashSignal;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    sigaction(SIGSEGV, &ours, nullptr);
}

} // namespace

CrashGuardRecord* CrashGuardNewRecord() {
    return static_cast<CrashGuardRecord*>(std::calloc(1, sizeof(CrashGuardRecord)));
}

int CrashGuardArm(CrashGuardRecord* record) {
    record->thread = pthread_self();
    void** head = LockCrashGuardList(true);
    if (head == nullptr) {
        std::free(record);
        return -1;
    }
    InstallHandler();
    record->next = static_cast<CrashGuardRecord*>(*head);
    *head = record;
    UnlockCrashGuardList();
    return 0;
}

int CrashGuardCaught(CrashGuardRecord* record) {
    std::free(record);
    return -1;
}

void LeaveCrashGuard() {
    void** head = LockCrashGuardList(false);
    if (head == nullptr)
        return;
    CrashGuardRecord* record = UnlinkNewestOf(head, pthread_self());
    UnlockCrashGuardList();
    std::free(record);
}

void OnCrashSignal(int signal, siginfo_t* info, void* context) {
    // Only a fault of this thread's own code is caught: a SIGSEGV sent by
    // kill() may arrive in the middle of any call, the list lock included.
    // A fault arrives synchronously, at an instruction of the work, so the
    // lock is either free, held by another thread for a few instructions,
    // or held by this thread (the lock is recursive, so that does not
    // deadlock). The handler allocates and frees nothing.
    if (info != nullptr && info->si_code > 0) {
        void** head = LockCrashGuardList(false);
        if (head != nullptr) {
            CrashGuardRecord* record = UnlinkNewestOf(head, pthread_self());
            UnlockCrashGuardList();
            if (record != nullptr)
                siglongjmp(record->jump, 1); // restores the mask saved when armed
        }
    }
    // No guard of this thread.
    PassSignalOn(g_previousAction, signal, info, context);
}
