#pragma once
// Copies of configuration files for others to read (the support archive):
// every value whose key names a password is replaced, the rest of the text
// stays as it was.

#include "core/winport/WinTypes.h"

class CMyStream;

// The text put in place of a password value.
constexpr const char kRedactedValue[] = "********";

// True for a key that holds a password: its name ends with "pass", "passwd"
// or "password", without regard to case ("auth_pass", "passwd",
// "authldapbindpassword"; not "use_outgoing_passive").
bool IsPasswordKey(const char* key, u32 length);

// Copies source from its current position to target line by line; a line
// "<key> <value>" of a password key keeps its key and indentation and gets
// kRedactedValue as its value. False when a write to target fails.
bool CopyRedactedConfig(CMyStream* source, CMyStream* target);
