/*
 * Turns the library's own module into a version number and a directory, and gives the engines a
 * common way to take over init structures and open database files. An engine's load first copies
 * its caller's structure with CopySizeFirst, then resolves a default path with LibraryFilePath and
 * passes it to OpenDatabaseFile. No state is kept between calls.
 */
#include "filterlib/frame/LibraryFrame.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "core/winport/ModuleLoading.h"
#include "streams/version/ModuleVersion.h"
#include "streams/version/ModuleVersionRecord.h"

u32 GetLibraryVersionNumber() { return VersionToNumber(GetOwnVersionText()); }

char* LibraryFilePath(const char* name) {
    // The module that holds this very function: found by address, so the
    // same code serves the shared library and a program linking it.
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<const char*>(&LibraryFilePath), &module))
        return nullptr;
    char path[520];
    u32 length = GetModuleFileNameA(module, path, sizeof path);
    if (length == 0)
        return nullptr;
    char* slash = std::strrchr(path, '/');
    // The count includes the slash: "/opt/lib/x.so" gives 9, the length of "/opt/lib/". Without a
    // slash it is 0 and the result is the bare name.
    size_t directory = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
    size_t nameLength = std::strlen(name);
    char* result = static_cast<char*>(std::malloc(directory + nameLength + 1));
    if (result == nullptr)
        return nullptr;
    std::memcpy(result, path, directory);
    std::memcpy(result + directory, name, nameLength + 1);
    return result;
}

// The source must have at least four readable bytes. With ownSize 24, a size of 40 copies 24
// bytes; a size of 16 copies 16 and leaves a pointer at offset 16 null.
u32 CopySizeFirst(void* target, u32 ownSize, const void* source) {
    std::memset(target, 0, ownSize);
    if (source == nullptr)
        return 0;
    u32 size = 0;
    std::memcpy(&size, source, sizeof size);
    u32 take = size < ownSize ? size : ownSize;
    std::memcpy(target, source, take);
    if (ownSize >= sizeof take)
        std::memcpy(target, &take, sizeof take);
    return take;
}

HANDLE OpenDatabaseFile(const char* path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted, while a directory or
    // pipe is rejected before any open.
    if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return INVALID_HANDLE_VALUE;
    return CreateFileA(path, GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0x08000000, nullptr);
}
