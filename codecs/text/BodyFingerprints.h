#pragma once
// Three MD5 fingerprints of a mail body that stay equal for bulk mails that
// differ only in words, links or letter case: the shape of its white space,
// its punctuation, and its remaining symbols.

#include "core/winport/WinTypes.h"

class CMyStream;

// Room each fingerprint output needs (32 hex digits and the zero).
constexpr u32 kFingerprintSize = 33;

// Reads the mail from the stream's current position: passes over the header
// (up to the first empty line), then reads the body. Each output (may be
// null) receives a lower-case hex MD5, or the empty text when its reduced
// text does not qualify. False, with all three empty, when the body is
// 1 MiB or larger.
bool BodyFingerprints(CMyStream* stream, char* shape, char* punctuation, char* symbols);
