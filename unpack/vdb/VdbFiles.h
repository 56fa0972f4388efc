#pragma once
// Signature-database files by path: the path rule that completes a directory
// with the default file name, the whole-file check and the read of one
// section into a caller's buffer. Paths are wide texts with '/' separators.

#include <cstddef>

#include "core/winport/WinTypes.h"

constexpr u32 kVdbMaxPath = 259;
// Result codes of the bounded wide copy used for path pieces.
constexpr i32 kVdbPathMissing = 22;
constexpr i32 kVdbPathTooLong = 34;

// A wide copy (kVdbMaxPath + 1 characters) of a multibyte path; false for
// a null path or one that does not fit.
bool VdbWidePath(wchar_t* out, const char* path);

// Resolves path into out (kVdbMaxPath + 1 characters): a path ending in '/'
// or naming an existing directory gets defaultName appended; otherwise the
// path is kept (cut at kVdbMaxPath characters). 0, 22 for a null argument,
// 34 when a piece does not fit (out is then empty).
i32 SplitVdbPath(wchar_t* out, const wchar_t* path, const wchar_t* defaultName);

// Resolves the path (default "Q7Sigs.vdb") and checks the whole database;
// 9 when it cannot be opened, else VerifyVdbHandle's code.
i32 Q7CheckVdbW(const wchar_t* path);
i32 Q7CheckVdb(const char* path);

// Reads one section's content into buffer. 3 when the file cannot be opened,
// else the code of the size query or the extraction. *size (may be null)
// receives the content length whenever the size query succeeded; when
// capacity is smaller nothing is copied and the result is still 0.
i32 Q7ReadVdbSectionW(const wchar_t* path, u32 id, void* buffer, u32 capacity, u32* size);
i32 Q7ReadVdbSection(const char* path, u32 id, void* buffer, u32 capacity, u32* size);
