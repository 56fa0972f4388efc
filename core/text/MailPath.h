#pragma once
// An SMTP path from the argument of a MAIL or RCPT command, lower-cased and
// split into local part and domain.
//
// Reads command arguments from SMTP clients: untrusted input; a path of 254
// characters or more is refused.

#include "core/winport/WinTypes.h"

struct MailPath {
    // Local part, 0, full address (local part "@" domain), 0. Owned (and
    // freed) only when capacity is not 0.
    char* buffer = nullptr;
    u64 length = 0;   // bytes of the buffer in use
    u64 capacity = 0; // 0: the buffer is not owned
    // Point into the buffer, or all three at a constant empty text.
    const char* address;
    const char* localPart;
    const char* domain; // inside address, behind the "@"
    u8 valid = 0;
    u64 declaredSize = 0; // from "SIZE=" of a MAIL command

    MailPath();
    ~MailPath();
    MailPath(const MailPath&) = delete;
    MailPath& operator=(const MailPath&) = delete;

    // Parses a path: optional blanks, then "<>" (the empty path, accepted
    // only when allowEmpty) or an address, in angle brackets or not. "@" or
    // "%" separates local part and domain; a double quote in the local part
    // protects what follows up to the next one. Returns TRUE and sets the
    // texts and the valid flag; *end (when end is not null) then stands
    // behind the path (behind its ">"). On FALSE the texts are empty and the
    // flag clear.
    BOOL Parse(const char* text, BOOL allowEmpty, const char** end);
    // Parse with the empty path allowed, then reads a "SIZE=" parameter (any
    // case) among the blank-separated words that follow into declaredSize:
    // 0 when absent or not a plain decimal number; a number too large for
    // 64 bits saturates.
    BOOL ParseMailFrom(const char* text);
    // Copies the other path's texts and valid flag (not its declared size).
    // An owned buffer is duplicated; a buffer the other does not own is
    // shared.
    void Assign(const MailPath& other);

private:
    void SetEmpty();
};
