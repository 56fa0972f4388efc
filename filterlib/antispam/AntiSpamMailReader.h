#pragma once
// The mail reader of an antispam scan: the envelope lines of the mail
// header block, the addresses, Subject and Message-Id, the body texts, the
// Date and Received times, the Received flags and the mailer versions, all
// into the scan context. Only the rule suppression for "Precedence" acts
// on the hits.

struct AntiSpamScanContext;

void ReadMail(AntiSpamScanContext* ctx);

// The version number of a dotted text: leading blanks and tabs skipped,
// value * 10000 + group for each decimal group; "6.00.2900.5512" gives
// 6000029005512.
unsigned long long DottedVersionNumber(const char* text);
