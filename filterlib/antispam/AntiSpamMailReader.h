#pragma once
// The mail reader of an antispam scan: the envelope lines of the mail
// header block, the addresses, Subject and Message-Id, the body texts, the
// Date and Received times, the Received flags and the mailer versions, all
// into the scan context. Only the rule suppression for "Precedence" acts
// on the hits.

#include "core/winport/WinTypes.h"

class CMimePartFile;
struct AntiSpamScanContext;

void ReadMail(AntiSpamScanContext* ctx);

// The version number of a dotted text: leading blanks and tabs skipped,
// value * 10000 + group for each decimal group; "6.00.2900.5512" gives
// 6000029005512.
unsigned long long DottedVersionNumber(const char* text);

// Up to limit bytes of a part body (null part: none) from its start,
// zero-terminated, with zero bytes turned into blanks; *length gets the
// count. Null when memory is short; the caller frees the text.
char* ReadPartText(CMimePartFile* part, u32 limit, u32* length);
