#pragma once
// Whether a file received to replace the configuration (WRITE CONFIG: an
// upload of the web console, a commit, a cluster member's copy, the command
// line) is a configuration text at all, before it is loaded or stored. The
// loader itself reads on past much of what only a wrong file holds (a
// closing line ends its reading, binary lines are skipped) and the service
// then runs on built-in defaults; such a file is refused here instead.
//
// Reads a file that a remote peer sent: untrusted, lines capped at the
// loader's limit, nothing kept between calls.

#include "core/strings/FString.h"

// True when the file at path loads as a configuration text and is one:
// text only (no NUL byte, no control characters), every section closed by
// its own closing line, no closing line without its section, and at least
// one section that the service reads. False otherwise, with reason set to
// the first fault and its line, e.g.
//   "line 4: closing line </SERVICE> does not close section <SERVICES> of line 1".
bool CheckConfigurationText(const char* path, FString& reason);
