#pragma once
// Outside text (request lines, user and permission-set names) made safe for
// a log line: control bytes become escapes ("\r", "\n", "\t", "\xHH"), so a
// value never forges a line, and the user information of every URL in it
// ("scheme://user:password@host") is masked, so no password reaches a log.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// The text that replaces the user information of a URL.
constexpr char kMaskedUserInfo[] = "****";

// Appends text [text, text + length) to out, escaped and masked as above.
void AppendLogSafeText(FString& out, const char* text, u32 length);
// The same for a zero-terminated text; null appends nothing.
void AppendLogSafeCStr(FString& out, const char* text);
