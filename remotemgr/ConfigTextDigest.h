#pragma once
// The digest of a configuration text as a remote-manager client holds it:
// the lines that READ CONFIG delivers (line ends dropped). A client that
// sends it with WRITE CONFIG has its text stored only while the file still
// holds the text it read: a text read before another writer's (a second
// administrator, a cluster member, a hand edit) never undoes that write.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"

// The refusal of WRITE CONFIG whose base is not the file's text any more
// (after "Configuration not applied: ").
extern const char kConfigBaseChangedRefusal[];

// SHA-256 of the lines, each followed by a line feed, as lower-case hex.
void DigestConfigLines(const CMyStringListT& lines, FString& hex);

// The digest of the file at path as READ CONFIG delivers its lines (the
// same transfer coding, decoded again). False when it cannot be read.
bool DigestConfigFile(const char* path, FString& hex);
