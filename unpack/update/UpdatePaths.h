#pragma once
// Where the entries of an update package may go: names come from downloaded
// packages (untrusted), so every name is checked and every resolved path
// must stay under the installation directory.

#include <cstddef>

// True for a relative entry name that may be written into an installation:
// not empty, no "..", no ':', not starting with '/' or '\'.
bool IsSafeUpdateEntryName(const char* name);

// Builds "<installDir>/<name>" into out (size bytes) with every '\' turned
// into '/' and runs of '/' collapsed, then checks that the part of it that
// exists resolves (links followed) to installDir or a place below it. False
// for an unsafe name, a path that does not fit, or one that leads outside.
bool ResolveUpdateTarget(const char* installDir, const char* name, char* out, size_t size);

// Creates the missing parent directories of a resolved target (mode 0755).
bool CreateUpdateParents(const char* path);
