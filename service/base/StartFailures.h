#pragma once
// What the service cannot run of the configuration in force: a listener
// that cannot listen, a module whose update failed. Each owner keeps one
// text per kind, replaced by its next update; the answer to a configuration
// change names them all, so that it never claims that everything runs.
// Any thread; one lock of its own.

#include "core/winport/WinTypes.h"

class FString;

namespace StartFailures {

enum Kind : u32 { kModuleUpdate = 0, kListener = 1 };

// Replaces the owner's text of that kind; null or empty clears it.
void Set(const void* owner, Kind kind, const char* text);
// Every text in the order first set, joined by "; ", into out (emptied
// first). False when there are none.
bool Collect(FString& out);

}  // namespace StartFailures
