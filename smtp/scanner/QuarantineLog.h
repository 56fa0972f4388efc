#pragma once
// The entry of one quarantine copy in "quarantine.log": "qu: reason",
// "file: path", "orgfile: name" (only with a name) and an empty line, each
// ended by LF. Reasons and names come from mails: control characters (and
// the backslash) are written as "\xHH", so that an entry is always its
// four lines and no name can forge one.

#include "core/strings/FString.h"

void FormatQuarantineEntry(FString& out, const char* reason, const char* path, const char* name);
