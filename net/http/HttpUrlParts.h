#pragma once
// The parts of an "http://" or "https://" URL as the download sessions need
// them: host (with any ":port"), path (with query), user and password.

#include "core/strings/FString.h"

struct HttpUrlParts {
    FString_G host;
    FString_G path;      // from the first "/" after the host; empty when none
    FString_G user;
    FString_G password;
    u8 https = 0;        // 1 for "https://"
};

// True for a text that begins with "http://" or "https://" (any case); the
// host runs to the first "/" (or the end). Credentials: the text before the
// last "@" of the host part, split at its last ":"; an "@" without ":"
// before it stays in the host and gives no credentials. False (parts
// emptied) for any other text.
bool ParseHttpUrl(HttpUrlParts* parts, const char* text);
