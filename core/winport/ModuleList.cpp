/*
 * Answers module queries by walking the dynamic loader's link_map list, whose entries serve as the
 * handles. PrepareModuleList has to run first, because it fills in this module's entry and the
 * main program's path, which the other functions read; the handle and file name lookups start the
 * handle store when it is absent. A static object uses the same entry to call the module's DllMain
 * at load and at unload.
 */
#include "core/winport/ModuleList.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

#include "core/sync/WinportStore.h"
#include "core/text/HeaderTokens.h"
#include "core/winport/FilePaths.h"
#include "core/winport/ModuleLoading.h"

namespace {

constexpr u32 kMainPathSize = 519;
constexpr u32 kDllProcessAttach = 1;
constexpr u32 kDllProcessDetach = 0;

using DllMainFunction = BOOL (*)(HMODULE, u32, void*);

// The main program's full path; the loader leaves its entry's text empty.
char* g_mainProgramPath = nullptr;
// The entry of the module that holds this copy of the layer.
link_map* g_ownModule = nullptr;
// This module's exported "DllMain", called at load and unload.
DllMainFunction g_attachEntry = nullptr;

bool HasText(const char* text) { return text != nullptr && text[0] != '\0'; }

void RecordMainProgramPath(link_map* main) {
    // Does nothing when the loader already has a name for the program or a path was recorded by an
    // earlier call.
    if (main == nullptr || HasText(main->l_name) || g_mainProgramPath != nullptr)
        return;
    Dl_info info;
    const char* name = nullptr;
    // l_ld points at the program's dynamic section, an address inside its image, so dladdr can
    // name the file that holds it.
    if (dladdr(main->l_ld, &info) != 0)
        name = info.dli_fname;
    // A program started through the search path reports its bare name, which
    // the working directory cannot complete: ask the kernel instead.
    char exe[kMainPathSize];
    if (!HasText(name) || std::strchr(name, '/') == nullptr) {
        // readlink does not add a zero, so one byte is kept back for it.
        ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (length <= 0)
            return;
        exe[length] = '\0';
        name = exe;
    }
    char full[kMainPathSize];
    // A relative name such as "./prog" is completed from the current working directory, so this
    // has to run before the program changes directory.
    if (GetFullPathNameA(name, sizeof full, full, nullptr) == 0)
        return;
    // ModuleEntryPath hands this pointer out, so the copy is kept and not freed.
    g_mainProgramPath = strdup(full);
}

// Calls the module's "DllMain" at load and unload, as Windows does for a
// library; the main program and modules without one are left alone.
struct AttachEmulation {
    // Runs during static initialisation. The pointers above have constant initialisers, so values
    // stored in them before this constructor runs are not overwritten.
    AttachEmulation() {
        if (GetWinportStore() == nullptr)
            InitWinportStore();
        if (g_ownModule == nullptr || g_ownModule == FirstModuleEntry() || g_attachEntry != nullptr ||
            !HasText(g_ownModule->l_name))
            return;
        // RTLD_NOLOAD yields a handle only if the module is already loaded, but still adds a
        // reference, which the dlclose below gives back.
        void* handle = dlopen(g_ownModule->l_name, RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr)
            return;
        // The handle is the link_map pointer, so equality shows that the name led back to this
        // very module and not to another file.
        if (handle == g_ownModule) {
            g_attachEntry = reinterpret_cast<DllMainFunction>(dlsym(handle, "DllMain"));
            if (g_attachEntry != nullptr)
                g_attachEntry(g_ownModule, kDllProcessAttach, nullptr);
        }
        dlclose(handle);
    }
    // Detach is sent only if an entry point was found at attach.
    ~AttachEmulation() {
        if (g_attachEntry == nullptr)
            return;
        g_attachEntry(g_ownModule, kDllProcessDetach, nullptr);
        g_attachEntry = nullptr;
    }
};

AttachEmulation g_attachEmulation;

} // namespace

link_map* FirstModuleEntry() {
    // Steps back to the head in case r_map does not point at it.
    link_map* entry = _r_debug.r_map;
    while (entry != nullptr && entry->l_prev != nullptr)
        entry = entry->l_prev;
    return entry;
}

// The entry must not be null.
const char* ModuleEntryPath(const link_map* entry) {
    if (entry == FirstModuleEntry() && !HasText(entry->l_name))
        return g_mainProgramPath;
    return entry->l_name;
}

bool IsModuleEntry(const link_map* entry) {
    for (link_map* e = FirstModuleEntry(); e != nullptr; e = e->l_next)
        if (e == entry)
            return true;
    return false;
}

// Compares load bases only and knows nothing of where a module ends: with bases 0x1000 and 0x5000,
// address 0x9000 gives the second. GetModuleHandleExA therefore asks dladdr first whether the
// address belongs to a module at all.
link_map* ModuleEntryBelow(const void* address) {
    auto target = reinterpret_cast<ElfW(Addr)>(address);
    link_map* best = nullptr;
    for (link_map* e = FirstModuleEntry(); e != nullptr; e = e->l_next)
        if (e->l_addr < target && (best == nullptr || e->l_addr > best->l_addr))
            best = e;
    return best;
}

void PrepareModuleList(const void* ownData) {
    g_ownModule = ModuleEntryBelow(ownData);
    RecordMainProgramPath(FirstModuleEntry());
}

BOOL GetModuleHandleExA(u32 flags, const char* nameOrAddress, HMODULE* module) {
    if (GetWinportStore() == nullptr)
        InitWinportStore();
    link_map* found = nullptr;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
        Dl_info info;
        if (dladdr(nameOrAddress, &info) == 0)
            return FALSE;
        found = ModuleEntryBelow(nameOrAddress);
    } else if (nameOrAddress == nullptr) {
        found = FirstModuleEntry();
    } else {
        bool byPath = std::strchr(nameOrAddress, '/') != nullptr;
        for (link_map* e = FirstModuleEntry(); e != nullptr && found == nullptr; e = e->l_next) {
            // Null here means the main program whose path was not recorded; such an entry cannot
            // be matched by name.
            const char* path = ModuleEntryPath(e);
            if (path == nullptr)
                continue;
            // The first match in list order wins, as setting found ends the loop.
            if (strcasecmp(byPath ? path : FindFileNamePart(path), nameOrAddress) == 0)
                found = e;
        }
    }
    if (found == nullptr)
        return FALSE;
    if (module != nullptr)
        *module = found;
    // The returned handle equals found and is dropped; the caller gives the reference back with
    // FreeLibrary. The main program's loader name is empty, so no reference is taken for it.
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0 && HasText(found->l_name))
        dlopen(found->l_name, RTLD_NOW | RTLD_NOLOAD); // raises the reference count
    return TRUE;
}

HMODULE GetModuleHandleA(const char* name) {
    HMODULE module = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name, &module) ? module : nullptr;
}

u32 GetModuleFileNameA(HMODULE module, char* buffer, u32 size) {
    auto* entry = static_cast<link_map*>(module);
    if (entry == nullptr) {
        if (GetWinportStore() == nullptr)
            InitWinportStore();
        entry = FirstModuleEntry();
    }
    // Looks the pointer up in the list before reading through it, so a handle whose module was
    // unloaded gives 0.
    if (entry == nullptr || !IsModuleEntry(entry))
        return 0;
    const char* path = ModuleEntryPath(entry);
    if (!HasText(path))
        return 0;
    size_t length = std::strlen(path);
    // The zero must fit as well: a path of 10 characters needs a size of 11.
    if (buffer == nullptr || length >= size)
        return 0;
    std::memcpy(buffer, path, length + 1);
    return static_cast<u32>(length);
}
