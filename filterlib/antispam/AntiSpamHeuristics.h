#pragma once
// Header heuristics of a scan (stage 1060): fixed tests of the envelope,
// the headers and the parts of a mail, each hitting a fixed rule number.

#include "core/winport/WinTypes.h"

struct AntiSpamScanContext;

// Sender checks, header checks and part checks, in this order.
void RunHeaderHeuristics(AntiSpamScanContext* ctx);

// The text tests of the heuristics, exposed for their tests.
// Two domains are related when equal or when the longer ends with "." and
// the shorter.
bool DomainsRelated(const char* a, const char* b);
bool IsFreemailDomain(const char* domain);
// Two or more characters outside tab, LF, CR and " " to "~".
bool HasForeignCharacters(const char* text);
// More than limit capitals before the first lower-case letter, judged after
// the character at position span or at the end; skipPrefixes first skips
// reply prefixes ("Re:") and short tags ("[info]").
bool IsShouting(const char* text, u32 limit, u32 span, bool skipPrefixes);
bool IsBlank(const char* text);
