#pragma once
// Values of "smtp/receive" that the receiver's items read, and the host
// name they greet with.

#include "core/winport/WinTypes.h"

class ConfigSnapshot;

// Largest message taken when "max_size" is not set (bytes).
constexpr u32 kDefaultMaxMessageSize = 52428800;

// The integer key of "smtp/receive" in snapshot (may be null): def when the
// snapshot, the section or the key is missing.
u32 ReceiveSetting(const ConfigSnapshot* snapshot, const char* key, u32 def);
// The snapshot's host name; the machine's full host name when it has none.
// out holds size bytes.
void ReceiverHostName(const ConfigSnapshot* snapshot, char* out, u32 size);
