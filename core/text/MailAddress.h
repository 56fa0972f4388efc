#pragma once
// Recognizers for mail addresses and host names (the RFC 822 address
// grammar: local part, "@", domain of labels or address literals) and the
// list of known top-level domains.
//
// They read text from mail headers, SMTP commands and the configuration:
// untrusted input. Every recognizer works on a zero-terminated C string,
// allocates nothing, and returns TRUE or FALSE; on TRUE it stores in *end
// (when end is not null) the position behind what it recognized, on FALSE
// *end is left alone. Letters are ASCII letters only.

#include "core/winport/WinTypes.h"

// "(", ")", "[", "\\", "]", ",", ".", ":", ";", "@", "\"", 0x7F and every
// byte 0x00-0x1F.
BOOL IsMailSpecial(u8 c);
// A mail special, "<" or ">".
BOOL IsMailSpecialOrAngle(u8 c);

// One or more letters, digits and "-".
BOOL ParseLabelChars(const char* text, const char** end);
// A label: starts and ends with a letter or digit, "-" allowed inside. The
// whole run of label characters counts: "a-" is not a label.
BOOL ParseDomainLabel(const char* text, const char** end);
// "#" and one or more digits, or "[" dotted quad "]".
BOOL ParseDomainLiteral(const char* text, const char** end);
// A label, else a domain literal.
BOOL ParseSubDomain(const char* text, const char** end);
// A sub-domain, "." and then as many "." sub-domain pairs as follow. At
// least one "." must follow the first sub-domain. A "." that no sub-domain
// follows is left over: for "a.b." the cursor ends on the last dot.
BOOL ParseDomain(const char* text, const char** end);
// label "." label {"." label}, whose last label is at least 2 characters
// and either all letters, or "xn--" (any case) and at least 8 characters.
BOOL ParseHostName(const char* text, const char** end);
// One or more ASCII characters other than CR, LF, "\"" and "\\", or quoted
// pairs ("\\" and a character 0x01-0x7F).
BOOL ParseQuotedText(const char* text, const char** end);
// "\"" quoted text "\"".
BOOL ParseQuotedString(const char* text, const char** end);
// Atom characters (ASCII, not blank, not "<", ">" or a mail special) or
// quoted pairs, then also "."; the first character is not ".".
BOOL ParseDotAtom(const char* text, const char** end);
// A dot atom, else a quoted string.
BOOL ParseLocalPart(const char* text, const char** end);
// local part "@" domain.
BOOL ParseMailbox(const char* text, const char** end);
// local part "@" domain and nothing after it.
BOOL IsValidMailbox(const char* text);

// TRUE when the name (any case) is one of the known top-level domains.
BOOL IsKnownTld(const char* name);

// The first / last occurrence of c outside double quotes, or null.
const char* FindFirstUnquoted(const char* text, char c);
const char* FindLastUnquoted(const char* text, char c);

// TRUE when at least one digit starts the text; *end behind the digits.
BOOL SkipDigits(const char* text, const char** end);
// TRUE when the text is not empty and all of it is digits.
BOOL IsAllDigits(const char* text);
