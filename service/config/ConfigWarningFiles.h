#pragma once
// The heading of a load's warnings names the files they come from: a
// warning found only in local.conf is not put under the main file's name.

#include "core/strings/FString.h"

// Appends to *out the distinct files that the lines "Config-file '<path>'
// ..." of text name, quoted and in the order first named ("'a'" or "'a' and
// 'b'"); the quoted fallback when no line names one.
void DescribeWarningFiles(const char* text, const char* fallback, FString* out);
