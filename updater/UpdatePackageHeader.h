#pragma once
// The checks of a downloaded update package (ZvupFormat.h) before it is kept
// in the cache, and the unpacking of a single-body package.

#include "core/winport/WinTypes.h"

// True when the file at path is a package from fromVersion to toVersion
// whose body (or run of entries) matches the header's checksum: a
// bzip2-compressed single body is checked after decompression.
bool CheckPackageFile(const char* path, u32 fromVersion, u32 toVersion);

// Writes the single body of the package at path (unpacked, its checksum
// checked) into target through a temporary file, with the mode. False
// (target untouched) when the package is bad or any step fails.
bool ExtractPackageBodyToFile(const char* path, const char* target, u32 mode);
