#pragma once
// The transfer encodings of one fetched body part on its way back to the
// client: when the scan changed a part, its new content goes out in the
// encoding the part's header names (the client decodes it by that header),
// so that a changed part reads as the original did.

#include "core/winport/WinTypes.h"

class CMyStream;

// Writes the bytes of in from its current position to its end to out,
// encoded by the transfer-encoding code (kMimeEnc... of the MIME parser):
// base64 in lines of 76 characters, quoted-printable in lines of at most 76
// characters with soft breaks, uuencode in lines of 45 bytes between
// "begin 644 <fileName>" and "end", yEnc in lines of 128 characters between
// "=ybegin" and "=yend"; every other code copies. The encoded
// forms end with one more CR LF, so that an emptied base64 part is CR LF.
// False when out wrote short or in could not be read.
bool ImapEncodePart(CMyStream& in, CMyStream& out, int encoding, const char* fileName);
