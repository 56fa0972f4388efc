#pragma once
// The transfer encodings of one fetched body part: the proxy decodes the
// part as it arrives, so that the scanner sees the file, and encodes what
// the scan left before it goes to the client. The encoded text comes from
// mail servers: untrusted input; decoding never fails, bytes that do not
// belong are skipped (base64) or kept (quoted-printable).

#include "core/strings/FString.h"
#include "core/text/Base64.h"
#include "core/winport/WinTypes.h"

class CMyStream;

// Decodes a part given in pieces of any size: the state (an unfinished
// base64 group, a '=' of quoted-printable and what follows it) carries over
// from one piece to the next, and lines of any length decode.
class ImapPartDecoder {
public:
    // encoding in lower case: "base64" and "quoted-printable" decode, any
    // other encoding copies.
    explicit ImapPartDecoder(const FString& encoding);

    // Appends the decoded bytes of data to out; false when out wrote short.
    bool Write(CMyStream& out, const u8* data, u32 length);
    // Writes what an unfinished escape held back, as it stood; false when
    // out wrote short.
    bool Finish(CMyStream& out);

private:
    enum class Kind { kCopy, kBase64, kQuotedPrintable };
    bool WriteQuotedPrintable(CMyStream& out, const u8* data, u32 length);

    Kind m_kind;
    Base64ChunkState m_base64 = {0, 0};
    u8 m_pending[2] = {0, 0};  // after '=': up to two characters
    u32 m_pendingCount = 0;    // characters in m_pending
    bool m_escape = false;     // a '=' is pending
};

// Replaces the content of buffer by its base64 or quoted-printable form
// (encoding in lower case; any other leaves it unchanged): base64 in lines
// of 76 characters, quoted-printable in lines of at most 76 characters with
// soft breaks; both end with one more CR LF, so that an empty part becomes
// CR LF. The encoded form is built in memory first. False when the buffer
// could not be read or rewritten.
bool ImapReencodePart(CMyStream& buffer, const FString& encoding);
