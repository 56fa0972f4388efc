/*
 * Loads, searches and releases shared libraries through dlopen, dlsym and dlclose. A load tries
 * the name as given; if that fails and it holds a wildcard, LoadLibraryWildcard builds a pattern
 * for each library directory and LoadFirstMatch opens the matching files in turn. The wide
 * functions convert to UTF-8 and call the narrow ones, of which the module lookups work on the
 * loader's list.
 */
#include "core/winport/ModuleLoading.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <dlfcn.h>

#include "core/containers/CMyStringListT.h"
#include "core/text/MyPrintf.h"
#include "core/winport/FileFind.h"
#include "core/winport/ModuleList.h"
#include "core/winport/WideText.h"

namespace {

// Bind every symbol at once and prefer the library's own symbols. The
// sanitizer runtimes refuse deep binding, so sanitized builds go without.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOpenMode = RTLD_NOW;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kOpenMode = RTLD_NOW;
#else
constexpr int kOpenMode = RTLD_NOW | RTLD_DEEPBIND;
#endif
#else
constexpr int kOpenMode = RTLD_NOW | RTLD_DEEPBIND;
#endif

constexpr const char* kLibraryDirectories[] = {"/lib/%s", "/usr/lib/%s", "/lib/x86_64-linux-gnu/%s",
                                               "/usr/lib/x86_64-linux-gnu/%s"};
constexpr size_t kPatternSize = 1024;

// Forms the search pattern of one library directory; false when it is cut.
bool LibraryPattern(const char* directory, const char* name, char* pattern) {
    // The directory string is the format and the name only its argument: "/lib/%s" and "libz*"
    // form "/lib/libz*". A percent sign in the name is therefore not taken as a conversion.
    int written = MySnprintf(pattern, kPatternSize, directory, name);
    // A result of 1022 characters is accepted; 1023 is refused, since a cut text would look the
    // same.
    return written >= 0 && static_cast<size_t>(written) + 1 < kPatternSize; // size - 1 stored: maybe cut
}

bool HasWildcard(const char* name) { return std::strpbrk(name, "*?") != nullptr; }

// Directory part of a search pattern, with its "/" ("" when it has none).
size_t PrefixLength(const char* pattern) {
    // For "/usr/lib/libz*" the last "/" is at index 8, so the prefix is the 9 characters
    // "/usr/lib/".
    const char* slash = std::strrchr(pattern, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - pattern) + 1;
}

// Loads the matches of pattern by their full path, in directory order,
// until one loads. The file names come from the directory listing, never
// from a shell, so a pattern cannot run anything.
HMODULE LoadFirstMatch(const char* pattern) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE)
        return nullptr;
    size_t prefix = PrefixLength(pattern);
    char path[kPatternSize + MAX_PATH];
    HMODULE module = nullptr;
    do {
        // The listing gives bare file names, and dlopen would look for a bare name along its own
        // search path. Putting the pattern's directory in front makes it open the file that was
        // matched.
        std::memcpy(path, pattern, prefix);
        std::memcpy(path + prefix, data.cFileName, std::strlen(data.cFileName) + 1);
        module = dlopen(path, kOpenMode);
    } while (module == nullptr && FindNextFileA(find, &data));
    FindClose(find);
    return module;
}

} // namespace

HMODULE LoadLibraryWildcard(const char* name) {
    if (name == nullptr)
        return nullptr;
    if (std::strchr(name, '/') != nullptr)
        return LoadFirstMatch(name);
    char pattern[kPatternSize];
    for (const char* directory : kLibraryDirectories) {
        // A cut pattern could match other files, so that directory is skipped.
        if (!LibraryPattern(directory, name, pattern))
            continue;
        HMODULE module = LoadFirstMatch(pattern);
        if (module != nullptr)
            return module;
    }
    return nullptr;
}

HMODULE LoadLibraryExA(const char* name, void* reserved, u32 flags) {
    (void)reserved;
    (void)flags;
    if (name == nullptr)
        return nullptr;
    // The literal name goes first, so a file whose real name contains "*" still opens, and a plain
    // name that fails does not start a directory search.
    HMODULE module = dlopen(name, kOpenMode);
    if (module == nullptr && HasWildcard(name))
        module = LoadLibraryWildcard(name);
    return module;
}

HMODULE LoadLibraryA(const char* name) { return LoadLibraryExA(name, nullptr, 0); }

HMODULE LoadLibraryExW(const wchar_t* name, void* reserved, u32 flags) {
    CUtf8FromWide narrow(name);
    return LoadLibraryExA(narrow.Get(), reserved, flags);
}

HMODULE LoadLibraryW(const wchar_t* name) { return LoadLibraryExW(name, nullptr, 0); }

void* GetProcAddress(HMODULE module, const char* symbol) {
    if (module == nullptr || symbol == nullptr)
        return nullptr;
    // dlsym also searches the libraries the module depends on, so the address may lie in another
    // module.
    return dlsym(module, symbol);
}

// Drops one reference; the library stays loaded while others remain.
BOOL FreeLibrary(HMODULE module) { return module != nullptr && dlclose(module) == 0 ? TRUE : FALSE; }

BOOL GetModuleHandleExW(u32 flags, const wchar_t* nameOrAddress, HMODULE* module) {
    // With the address flag the argument is not text, and converting it would read the memory
    // there as a wide string. It is passed on unchanged, as is null for the main program.
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0 || nameOrAddress == nullptr)
        return GetModuleHandleExA(flags, reinterpret_cast<const char*>(nameOrAddress), module);
    CUtf8FromWide narrow(nameOrAddress);
    if (narrow.Get() == nullptr)
        return FALSE;
    return GetModuleHandleExA(flags, narrow.Get(), module);
}

// The handle carries no reference of its own, so the caller must not release it with FreeLibrary.
HMODULE GetModuleHandleW(const wchar_t* name) {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name, &module) ? module : nullptr;
}

u32 GetModuleFileNameW(HMODULE module, wchar_t* buffer, u32 size) {
    char path[4096];
    // A path of 4096 bytes or more does not fit here and gives 0.
    if (GetModuleFileNameA(module, path, sizeof path) == 0)
        return 0;
    return static_cast<u32>(Utf8ToWideBuffer(path, buffer, size, nullptr));
}

void ListLibraryFiles(const char* pattern, CMyStringListT* list) {
    if (pattern == nullptr || list == nullptr)
        return;
    char search[kPatternSize];
    // Only the first two library directories are listed.
    for (const char* directory : {kLibraryDirectories[0], kLibraryDirectories[1]}) {
        if (!LibraryPattern(directory, pattern, search))
            continue;
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA(search, &data);
        if (find == INVALID_HANDLE_VALUE)
            continue;
        do
            list->AddTail(data.cFileName);
        while (FindNextFileA(find, &data));
        FindClose(find);
    }
}
