#pragma once
// The loader's list of loaded modules as the module calls see it: walking
// it, the main program's path (kept beside the loader's entry, whose own
// path text is empty) and this module's own entry.

#include <link.h>

// The first entry (the main program), or null.
link_map* FirstModuleEntry();
// The entry's path: the main program's full path for the first entry, the
// loader's text otherwise; null or "" when it has none.
const char* ModuleEntryPath(const link_map* entry);
// True when the entry is in the loader's list.
bool IsModuleEntry(const link_map* entry);
// The entry with the greatest load base below address, or null.
link_map* ModuleEntryBelow(const void* address);
