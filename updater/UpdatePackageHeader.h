#pragma once
// The check of a downloaded update package before it is kept in the cache:
// its 60-byte header (magic "ZVUP" and four zero bytes, body offset at 8,
// from-version at 28, to-version at 32, CRC-32 of the unpacked body at 36,
// flags at 40 with bit 0 for a bzip2 body) and the checksum of its body.

#include "core/winport/WinTypes.h"

constexpr u32 kPackageHeaderSize = 60;

// True when the file at path is a package from fromVersion to toVersion
// whose body matches the header's checksum.
bool CheckPackageFile(const char* path, u32 fromVersion, u32 toVersion);

// Writes the single body of the package at path (unpacked when its flag
// says bzip2) into the file target through a temporary file, with the mode.
// False (target untouched) when the header is bad or any step fails.
bool ExtractPackageBodyToFile(const char* path, const char* target, u32 mode);
