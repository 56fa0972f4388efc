#pragma once
// The argument of MAIL FROM: and RCPT TO: read with the SMTP path grammar:
// optional blanks, "<", an optional source route (dropped), a mailbox
// (dot-string or quoted local part, "@", domain of letter-digit-hyphen
// labels or an address literal), ">", then parameters separated by blanks.
// "<>" is the null path. Client input: control characters, bytes above 126
// and anything outside the grammar make the path unusable.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// Longest address taken, without the angle brackets.
constexpr u32 kMailPathMax = 255;

struct MailPath {
    FString_G address;   // without brackets; empty for the null path
    u64 size = 0;        // the SIZE= parameter, 0 when none
    bool hasSize = false;
    // A parameter other than SIZE= (none other is announced); the command
    // is then refused with 555.
    bool unknownParameter = false;
};

// Parses text of length bytes. allowNull: "<>" is accepted (MAIL FROM).
// allowPostmaster: "<postmaster>" without a domain is accepted (RCPT TO).
// True with path filled; false when the text does not follow the grammar,
// is longer than kMailPathMax or carries a malformed SIZE parameter. Any
// parameter other than SIZE= sets unknownParameter.
bool ParseMailPath(const u8* text, u32 length, bool allowNull, bool allowPostmaster, MailPath* path);
