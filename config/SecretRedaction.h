#pragma once
// Secrets in configuration texts that leave the service (the web API's
// download, READ CONFIG for accounts without the write right, the support
// archive): the value of every value line whose key is a secret
// (IsSecretKeyName) goes out as the mask; every other line is unchanged.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class CMyStream;

// What stands in place of a secret value.
constexpr const char kSecretMask[] = "********";

// The parts of one configuration line.
struct ConfigLineParts {
    enum Kind { kOther, kOpen, kClose, kValue } kind = kOther;
    const char* name = nullptr;  // section or value name
    u64 nameLength = 0;
    const char* value = nullptr;  // value lines: the value, blanks skipped
    u64 valueLength = 0;          // trailing blanks not counted
};

// Splits [line, end) (no line end): a comment ("#", ";") or blank line is
// kOther, "<name>" kOpen, "</name>" kClose, "key value" kValue.
ConfigLineParts SplitConfigLine(const char* line, const char* end);

// True for a value line with a non-empty value under a secret key.
bool IsSecretValueLine(const ConfigLineParts& parts);

// line (no line end) with the value of a secret value line replaced by the
// mask, into out.
void RedactConfigLine(FString& out, const char* line);

// Copies source from its current position to target line by line, each
// through RedactConfigLine; line ends (LF, CR LF, none at the end) stay as
// they were. False when a write to target fails.
bool CopyRedactedConfig(CMyStream* source, CMyStream* target);
