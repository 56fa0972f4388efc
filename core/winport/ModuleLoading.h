#pragma once
// Windows module calls on the dynamic loader. A module handle is the
// loader's entry (struct link_map) in its list of loaded modules; the loader
// takes such an entry as a library handle too, so handles from LoadLibraryExA
// and from GetModuleHandleA serve alike for GetProcAddress. Failures are
// reported by null or false; the loader's own error text stays in place.

#include "core/winport/WinTypes.h"

using HMODULE = void*;

class CMyStringListT;

constexpr u32 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 2;
constexpr u32 GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 4;

// Opens the library with immediate binding (its own symbols first); when
// that fails and the name holds "*" or "?", LoadLibraryWildcard. Null on
// failure. Caller releases it with FreeLibrary.
HMODULE LoadLibraryExA(const char* name, void* reserved, u32 flags);
HMODULE LoadLibraryA(const char* name);
HMODULE LoadLibraryExW(const wchar_t* name, void* reserved, u32 flags);
HMODULE LoadLibraryW(const wchar_t* name);

// Searches the name pattern as a directory listing (a name with "/"), or in
// "/lib/", "/usr/lib/", "/lib/x86_64-linux-gnu/", "/usr/lib/x86_64-linux-gnu/"
// in this order, and loads the matches by their full path until one loads.
// The pattern is only ever matched against directory entries. Null when
// nothing loaded.
HMODULE LoadLibraryWildcard(const char* name);

// The symbol's address (code or data), or null.
void* GetProcAddress(HMODULE module, const char* symbol);
// Closes the handle; true when the loader reports success.
BOOL FreeLibrary(HMODULE module);

// Finds a loaded module: by an address inside it (flag 4), by the main
// program (null name), by full path (a name with "/") or by file name, the
// names compared without regard to case. Without flag 2 the module's
// reference count is raised. True with the handle in *module.
BOOL GetModuleHandleExA(u32 flags, const char* nameOrAddress, HMODULE* module);
// GetModuleHandleExA(2, name); the handle or null.
HMODULE GetModuleHandleA(const char* name);
BOOL GetModuleHandleExW(u32 flags, const wchar_t* nameOrAddress, HMODULE* module);
HMODULE GetModuleHandleW(const wchar_t* name);

// The module's path (null: the main program's full path) with its zero; its
// length. 0, with nothing copied, when the module is not loaded, has no path
// or the path has size characters or more.
u32 GetModuleFileNameA(HMODULE module, char* buffer, u32 size);
// As above in UCS-4; the wide length.
u32 GetModuleFileNameW(HMODULE module, wchar_t* buffer, u32 size);

// Appends to list the file name of every match of the pattern in "/lib/",
// then in "/usr/lib/".
void ListLibraryFiles(const char* pattern, CMyStringListT* list);

// Module-list preparation, run as the handle store's last start-up step:
// finds this module's own entry (the one holding ownData) and records the
// main program's full path.
void PrepareModuleList(const void* ownData);
