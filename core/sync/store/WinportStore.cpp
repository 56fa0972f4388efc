// The handle store: creating or adopting the process's store, and the event
// operations that change slots. The waits are in WinportWait.cpp.

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include "core/sync/store/WinportStoreRecord.h"
#include "core/winport/ModuleList.h"
#include "core/winport/ModuleLoading.h"
#include "core/winport/ThreadClock.h"

#if defined(VX_STORE_LIBRARY_FLAVOUR) && VX_STORE_LIBRARY_FLAVOUR
#define VX_STORE_FROM_SYMBOL 1
MyWinportStore* pMyWinportStore = nullptr;
#else
#define VX_STORE_FROM_SYMBOL 0
#endif

namespace {

#if !VX_STORE_FROM_SYMBOL
// This module's store pointer. Other modules of the process find the store
// through the environment variable.
MyWinportStore* g_store = nullptr;
constexpr char kStoreVariable[] = "WinportStore";
#endif

MyWinportStore*& StorePointer() {
#if VX_STORE_FROM_SYMBOL
    return pMyWinportStore;
#else
    return g_store;
#endif
}

// A new store is all zero except its size and its two recursive mutexes. It
// is never freed: every module of the process may hold its address.
MyWinportStore* NewStore() {
    auto* store = static_cast<MyWinportStore*>(std::calloc(1, sizeof(MyWinportStore)));
    if (store == nullptr)
        return nullptr;
    store->size = sizeof(MyWinportStore);
    store->eventLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    store->guardLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    return store;
}

#if VX_STORE_FROM_SYMBOL
// More exported store pointers than this are not looked at.
constexpr u32 kMaxStoreVariables = 256;
constexpr char kStoreSymbol[] = "pMyWinportStore";

// Serialises the first use in this module: two threads must not both create
// a store.
pthread_mutex_t g_adoptLock = PTHREAD_MUTEX_INITIALIZER;

// The exported store pointer of a loaded module, or null. The main program
// is asked through the loader's handle of the program; other modules are
// opened again without loading (RTLD_NOLOAD) and closed at once.
MyWinportStore** FindStoreVariable(const link_map* entry, bool mainProgram) {
    void* handle = nullptr;
    if (mainProgram)
        handle = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    else if (entry->l_name != nullptr && entry->l_name[0] != '\0')
        handle = dlopen(entry->l_name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    auto* variable = static_cast<MyWinportStore**>(dlsym(handle, kStoreSymbol));
    dlclose(handle);
    return variable;
}

// Finds the store that other modules of the process already use, or makes a
// new one, and writes it into every exported store pointer found (this
// module's own included). 1 when created, 2 when adopted.
int AdoptOrCreateStore(MyWinportStore*& own) {
    MyWinportStore** variables[kMaxStoreVariables];
    u32 count = 0;
    const link_map* first = FirstModuleEntry();
    for (const link_map* e = first; e != nullptr && count < kMaxStoreVariables; e = e->l_next) {
        MyWinportStore** variable = FindStoreVariable(e, e == first);
        if (variable == nullptr)
            continue;
        bool known = false;
        for (u32 i = 0; i < count && !known; ++i)
            known = variables[i] == variable;
        if (!known)
            variables[count++] = variable;
    }
    MyWinportStore* store = nullptr;
    for (u32 i = 0; i < count && store == nullptr; ++i)
        store = __atomic_load_n(variables[i], __ATOMIC_ACQUIRE);
    int result = 2;
    if (store == nullptr) {
        store = NewStore();
        result = 1;
        if (store == nullptr)
            return 1;
    }
    for (u32 i = 0; i < count; ++i)
        if (__atomic_load_n(variables[i], __ATOMIC_ACQUIRE) != store)
            __atomic_store_n(variables[i], store, __ATOMIC_RELEASE);
    __atomic_store_n(&own, store, __ATOMIC_RELEASE);
    return result;
}
#endif

// Hook for the module loader's module-list preparation (this module's own
// entry in the loader's list, the main program's path), which must run once
// the store is known. ownData is an address inside this module's data.
void PrepareModuleListHook(const void* ownData) { PrepareModuleList(ownData); }

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

enum class SlotChange { Set, Reset, Toggle };

BOOL ChangeSlot(HANDLE event, SlotChange change) {
    MyWinportStore* store = WinportSlots::StoreForUse();
    if (store == nullptr)
        return FALSE;
    i64 index = WinportSlots::SlotIndex(store, event);
    if (index < 0)
        return FALSE;
    u32 slot = static_cast<u32>(index);

    pthread_mutex_lock(&store->eventLock);
    u8 bits = store->slots[slot];
    if ((bits & kSlotInUse) == 0) {
        pthread_mutex_unlock(&store->eventLock);
        return FALSE;
    }
    switch (change) {
    case SlotChange::Set:
        bits |= kSlotSignalled;
        break;
    case SlotChange::Reset:
        bits &= static_cast<u8>(~kSlotSignalled);
        break;
    case SlotChange::Toggle:
        bits ^= kSlotSignalled;
        break;
    }
    WinportSlots::StoreSlot(store, slot, bits);
    if ((bits & kSlotSignalled) != 0)
        WinportSlots::WakeSlotWaiters(store, slot,
                                      (bits & kSlotManualReset) != 0 ? WinportSlots::Wake::SetAll
                                                                     : WinportSlots::Wake::Set);
    pthread_mutex_unlock(&store->eventLock);
    return TRUE;
}

// Every module sets up its store pointer before main.
[[maybe_unused]] const int g_storeInitialized = InitWinportStore();

} // namespace

namespace WinportSlots {

MyWinportStore* StoreForUse() {
    MyWinportStore* store = StorePointer();
    if (store != nullptr)
        return store;
    InitWinportStore();
    return StorePointer();
}

i64 SlotIndex(const MyWinportStore* store, HANDLE handle) {
    auto address = reinterpret_cast<std::uintptr_t>(handle);
    auto first = reinterpret_cast<std::uintptr_t>(store->slots);
    if (address < first || address - first >= kWinportSlotCount)
        return -1;
    return static_cast<i64>(address - first);
}

} // namespace WinportSlots

bool ParseWinportStoreVar(const char* value, u32 pid, u64* address) {
    if (value == nullptr)
        return false;
    char prefix[16];
    int prefixLength = std::snprintf(prefix, sizeof prefix, "%u_", pid);
    for (int i = 0; i < prefixLength; ++i)
        if (value[i] != prefix[i])
            return false;
    const char* digits = value + prefixLength;
    if (HexDigitValue(*digits) < 0)
        return false;
    u64 number = 0;
    for (const char* p = digits; HexDigitValue(*p) >= 0; ++p) {
        if ((number >> 60) != 0)
            return false; // more than 64 bits: not an address of ours
        number = (number << 4) | static_cast<u64>(HexDigitValue(*p));
    }
    if (number == 0)
        return false;
    *address = number;
    return true;
}

int InitWinportStore() {
    MyWinportStore*& store = StorePointer();
    if (__atomic_load_n(&store, __ATOMIC_ACQUIRE) != nullptr)
        return 0;
#if VX_STORE_FROM_SYMBOL
    pthread_mutex_lock(&g_adoptLock);
    int result = 0;
    if (store == nullptr) {
        result = AdoptOrCreateStore(store);
        PrepareModuleListHook(&store);
    }
    pthread_mutex_unlock(&g_adoptLock);
    return result;
#else
    // A child process inherits the variable of its parent; the process id in
    // front makes sure that only a value set in this very process is taken.
    u32 pid = GetCurrentProcessId();
    u64 address = 0;
    if (ParseWinportStoreVar(std::getenv(kStoreVariable), pid, &address)) {
        store = reinterpret_cast<MyWinportStore*>(static_cast<std::uintptr_t>(address));
    } else {
        store = NewStore();
        if (store != nullptr) {
            char text[48];
            std::snprintf(text, sizeof text, "%u_%llX", pid,
                          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(store)));
            setenv(kStoreVariable, text, 1);
        }
    }
    PrepareModuleListHook(&store);
    return 0;
#endif
}

MyWinportStore* GetWinportStore() { return StorePointer(); }

HANDLE CreateEventA(void* securityAttributes, BOOL manualReset, BOOL initialState, const char* name) {
    (void)securityAttributes;
    (void)name;
    MyWinportStore* store = WinportSlots::StoreForUse();
    if (store == nullptr)
        return nullptr;
    u8 bits = static_cast<u8>(kSlotInUse | (manualReset ? kSlotManualReset : 0) | (initialState ? kSlotSignalled : 0));

    HANDLE event = nullptr;
    pthread_mutex_lock(&store->eventLock);
    // A freed slot is handed out again only when the cursor comes round to
    // it, so a stale handle does not at once name a new event.
    const u32 start = static_cast<u32>(store->cursor % kWinportSlotCount);
    u32 slot = start;
    do {
        if ((store->slots[slot] & kSlotInUse) == 0) {
            WinportSlots::StoreSlot(store, slot, bits);
            store->cursor = (slot + 1) % kWinportSlotCount;
            event = &store->slots[slot];
            break;
        }
        slot = (slot + 1) % kWinportSlotCount;
    } while (slot != start);
    pthread_mutex_unlock(&store->eventLock);
    return event;
}

BOOL SetEvent(HANDLE event) { return ChangeSlot(event, SlotChange::Set); }

BOOL ResetEvent(HANDLE event) { return ChangeSlot(event, SlotChange::Reset); }

BOOL ToggleEvent(HANDLE event) { return ChangeSlot(event, SlotChange::Toggle); }

BOOL CloseHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return FALSE;
    MyWinportStore* store = WinportSlots::StoreForUse();
    i64 index = store != nullptr ? WinportSlots::SlotIndex(store, handle) : -1;
    if (index >= 0) {
        u32 slot = static_cast<u32>(index);
        pthread_mutex_lock(&store->eventLock);
        WinportSlots::StoreSlot(store, slot, 0);
        WinportSlots::WakeSlotWaiters(store, slot, WinportSlots::Wake::Closed);
        pthread_mutex_unlock(&store->eventLock);
        return TRUE;
    }
    // A file handle is a descriptor widened to 64 bits. A wider value is no
    // descriptor; cutting it to int could close an unrelated one.
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value > static_cast<std::uintptr_t>(INT_MAX)) {
        errno = EBADF;
        return FALSE;
    }
    return close(static_cast<int>(value)) == 0 ? TRUE : FALSE;
}

u32 CountFreeEventSlots() {
    MyWinportStore* store = WinportSlots::StoreForUse();
    if (store == nullptr)
        return 0;
    u32 count = 0;
    pthread_mutex_lock(&store->eventLock);
    for (u32 slot = 0; slot < kWinportSlotCount; ++slot)
        if ((store->slots[slot] & kSlotInUse) == 0)
            ++count;
    pthread_mutex_unlock(&store->eventLock);
    return count;
}
