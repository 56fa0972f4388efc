#pragma once
// The scan of one fetched body part, apart from the session that holds it.

#include "core/winport/WinTypes.h"
#include "smtp/scanner/CSmtpScannerCore.h"

class CMyStream;

// Scans buffer (the core's input and output: the part's reading header
// lines, an empty line, then its content as the server sent it, the header
// headerLength bytes) as a mail of that one part: the parser decodes and
// opens it by its header, the attachment rules and the virus scan of the
// core's settings act on what is in it. On return *offset and *size give
// the bytes of buffer that go to the client: the content as it came when
// nothing changed, else the content the scan left (written over buffer from
// its start) in the part's own transfer encoding. False when the core has
// no settings, the scan could not run or its result could not be written.
bool ImapScanPart(CSmtpScannerCore& core, CMyStream& buffer, u64 headerLength, u64* offset, u64* size);
