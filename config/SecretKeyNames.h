#pragma once
// The one rule for which configuration values are secrets: the texts that
// leave the service (support archives, web API downloads) mask the values
// of these keys.

#include "core/winport/WinTypes.h"

// True for a key name that holds a secret, without regard to case: it ends
// with "pass" or "passwd", or holds "password" or "secret" ("auth_pass",
// "authldapbindpassword", "cluster_secret"; not "use_outgoing_passive").
bool IsSecretKeyName(const char* name, u64 length);
