#include "platform/zorvekq7/Q7MappedFile.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "core/sync/SignalPassOn.h"

namespace {

// The mappings the handler answers for: one slot per scan reading a mapped
// file at once. A slot's end is written before its begin makes it visible,
// so the handler, which reads begin first, never sees a half-made range;
// begin 1 marks a slot being filled.
constexpr u32 kSlots = 256;
constexpr uintptr_t kFilling = 1;

struct GuardSlot {
    uintptr_t begin;
    uintptr_t end;
    u32 damaged;
};

GuardSlot g_slots[kSlots];
uintptr_t g_pageSize = 4096;
struct sigaction g_previousAction;
pthread_once_t g_installed = PTHREAD_ONCE_INIT;

// Reads only the slots and makes one system call: safe in a signal handler
// whatever the faulting thread was doing.
void OnBusError(int signal, siginfo_t* info, void* context) {
    if (info != nullptr && info->si_code > 0) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
        for (GuardSlot& slot : g_slots) {
            const uintptr_t begin = __atomic_load_n(&slot.begin, __ATOMIC_ACQUIRE);
            if (begin <= kFilling || at < begin || at >= __atomic_load_n(&slot.end, __ATOMIC_RELAXED)) continue;
            void* page = reinterpret_cast<void*>(at & ~(g_pageSize - 1));
            if (mmap(page, g_pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
            __atomic_store_n(&slot.damaged, 1, __ATOMIC_RELAXED);
            return;
        }
    }
    // A SIGBUS the engine did not cause.
    PassSignalOn(g_previousAction, signal, info, context);
}

void InstallHandler() {
    g_pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    sigaction(SIGBUS, nullptr, &g_previousAction);
    struct sigaction ours {};
    ours.sa_sigaction = OnBusError;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    sigaction(SIGBUS, &ours, nullptr);
}

// A free slot, marked as being filled; kSlots when none is free.
u32 TakeSlot() {
    for (u32 i = 0; i < kSlots; i++) {
        uintptr_t expected = 0;
        if (__atomic_load_n(&g_slots[i].begin, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(&g_slots[i].begin, &expected, kFilling, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return i;
    }
    return kSlots;
}

}  // namespace

CQ7MappedFile::~CQ7MappedFile() {
    if (m_data == nullptr) return;
    // The slot goes first: once unmapped, the addresses may be mapped anew
    // by anyone, and a fault there is not the engine's.
    __atomic_store_n(&g_slots[m_slot].begin, 0, __ATOMIC_RELEASE);
    munmap(m_data, m_length);
}

bool CQ7MappedFile::Map(int fd, u64 length) {
    if (m_data != nullptr || length == 0 || length > SIZE_MAX) return false;
    pthread_once(&g_installed, InstallHandler);
    const u32 slot = TakeSlot();
    if (slot == kSlots) return false;
    // The pages are mapped as the scan reaches them, each fault mapping the
    // cached pages around it too; mapping them all up front (MAP_POPULATE)
    // walks them one at a time and took 9 % of a scanned download's
    // processor time, the faults about 2.5 %.
    void* data = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        __atomic_store_n(&g_slots[slot].begin, 0, __ATOMIC_RELEASE);
        return false;
    }
    GuardSlot& s = g_slots[slot];
    s.damaged = 0;
    __atomic_store_n(&s.end, reinterpret_cast<uintptr_t>(data) + length, __ATOMIC_RELAXED);
    __atomic_store_n(&s.begin, reinterpret_cast<uintptr_t>(data), __ATOMIC_RELEASE);
    m_data = static_cast<u8*>(data);
    m_length = length;
    m_slot = slot;
    return true;
}

bool CQ7MappedFile::Damaged() const {
    return m_data != nullptr && __atomic_load_n(&g_slots[m_slot].damaged, __ATOMIC_RELAXED) != 0;
}
