#pragma once
// Copies of configuration files for others to read (the support archive):
// every value whose key names a secret is replaced, the rest of the text
// stays as it was.

#include "core/winport/WinTypes.h"

class CMyStream;

// The text put in place of a password value.
constexpr const char kRedactedValue[] = "********";

// Copies source from its current position to target line by line; a line
// "<key> <value>" of a secret key (IsSecretKeyName) keeps its key and indentation and gets
// kRedactedValue as its value. False when a write to target fails.
bool CopyRedactedConfig(CMyStream* source, CMyStream* target);
