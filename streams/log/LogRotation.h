#pragma once
// Helpers of the log rotation (the rotation itself is CZvLogFile::Rotate and
// CZvLogFile::TrimOldest, in LogRotation.cpp).

#include <cstddef>

#include "core/winport/WinTypes.h"

// True when a directory entry matches path (wildcard search: "*" and "?"
// match too).
bool FileExists(const char* path);

// Writes text with every occurrence of pattern (letters without regard to
// case) replaced by replacement into output (size bytes, always ended by a
// zero; a longer result is cut). output may be text's own buffer. False, with
// the text copied unchanged, when the pattern does not occur.
bool ReplaceAllNoCase(const char* text, char* output, size_t size, const char* pattern, const char* replacement);

// Builds the compress command line for a rotated file: the template (its
// first 511 characters; "gzip -f <%LOGFILE%>" when null or empty) with every
// "<%LOGFILE%>" replaced by the file name in double quotes, so that the name
// stays one argument. False when the name holds a double quote (it could not
// stay one argument) or the line does not fit into size bytes (at most 1024).
bool BuildCompressCommand(const char* commandTemplate, const char* fileName, char* output, size_t size);
