#pragma once
// Values of ASN.1 objects the TLS library hands out, in the system's own
// forms: numbers, heap strings and file times.

#include <openssl/asn1.h>

#include "core/winport/WinTypes.h"

// An INTEGER or ENUMERATED (either sign) as a 32-bit number from its
// big-endian bytes (longer values keep their low 32 bits); false for other
// types or null.
bool Asn1IntegerValue(const ASN1_STRING* value, i32* out);

// The string's bytes as a zero-terminated heap string in *text (the old
// *text is reallocated; the caller frees it with free()). False when the
// string is null or memory runs out (*text is then unchanged).
bool Asn1StringText(const ASN1_STRING* value, char** text);

// A UTCTime (YYMMDDhhmm[ss]..., years below 50 are 20YY) or a GeneralizedTime
// (YYYYMMDDhhmm[ss]...) as a file time. False for other types, a non-digit
// in the date, a month outside 1..12 or a day outside 1..31.
bool Asn1TimeToFileTime(const ASN1_TIME* time, FILETIME* out);
