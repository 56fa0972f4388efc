#pragma once
// Date-time texts of mail and HTTP headers in the RFC 822 form, as in
// "Tue, 5 Mar 2024 10:00:00 +0100".
//
// The readers take header values from mails and HTTP answers: untrusted
// input. They allocate nothing.

#include "core/winport/WinTypes.h"

// Writes the date into out, which must hold 64 bytes, and returns out.
// With local set: the given local time (the current one when st is null)
// and its numeric zone ("+0100"), or "GMT" when local time equals UTC.
// With local clear: the given UTC time (the current one when st is null)
// and "GMT". The day name comes from the record's day-of-week field as it
// is. A day of week above 6 or a month outside 1-12 (and, with local set, a
// record that cannot be converted) gives "TIME ERROR".
char* FormatRfc822Date(char* out, const SYSTEMTIME* st, BOOL local);

// Reads one RFC 822 date at the start of the text: a day name, blanks and
// commas may come first; then day, month name, year (4 digits; 3 digits
// count from 1900; 2 digits: 0-9 are 2000-2009, 10-99 are 1910-1999), hour,
// minute, optional second and zone (numeric zones up to +-1400; a zone not
// understood counts as GMT). TRUE with the UTC time in *out; FALSE with
// *out all zeros.
BOOL ParseRfc822Date(const char* text, SYSTEMTIME* out);

// Tries ParseRfc822Date at every digit of the text that begins a number, in
// turn; TRUE at the first success. On FALSE *out is all zeros.
BOOL ParseDateString(const char* text, SYSTEMTIME* out);

// Reads up to maxDigits decimal digits at *cursor into *value (0 when no
// digit stands there). TRUE, and the cursor moved behind the digits, when
// at least one digit was read and the value lies within [min, max]; on
// FALSE the cursor stays.
BOOL ParseBoundedNumber(const char** cursor, u32* value, u32 maxDigits, u32 min, u32 max);

// Normalizes a local time record through mktime (a day 32 becomes the 1st
// of the next month; the day of week is recomputed; milliseconds become
// 0). FALSE when the C library cannot represent the time.
BOOL NormalizeLocalSystemTime(SYSTEMTIME* st);
