#pragma once
// The capability keywords of an SMTP server's EHLO answer. Reads lines from
// a remote server: untrusted input.

#include "core/winport/WinTypes.h"

// What the server announced. Owned by the SMTP client.
struct SmtpServerCaps {
    i64 maxMessageSize; // "SIZE" with a number; a missing or 0 number is stored as -1
    bool pipelining;
    bool enhancedStatusCodes;
    bool auth;
    bool eightBitMime;
    bool chunking;
    bool startTls;
    bool help;
    u8 reserved; // never set here
    bool sizeAdvertised;
    bool binaryMime;
};

// Reads one keyword line (without the reply code): the keyword must be the
// start of the line (letters compared as upper case) followed by a tab, "=",
// a blank or the end; then its flag is set. "SIZE" followed by a blank or
// tab also stores the number after it. Unknown lines change nothing.
void ParseEhloKeyword(SmtpServerCaps* caps, const char* line);
