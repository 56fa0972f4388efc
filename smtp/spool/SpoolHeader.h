#pragma once
// SpoolHeader: the envelope of one mail as the scanning core reads it: the
// sending client's IPv4 address and host name, MAIL-FROM, the RCPT-TO list
// and the message id. The relay fills it from the header block in front of
// a spool file (Read); a mail proxy fills it from its session.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class CMyStream;

class SpoolHeader {
public:
    SpoolHeader() = default;
    SpoolHeader(const SpoolHeader&) = delete;
    SpoolHeader& operator=(const SpoolHeader&) = delete;

    // Reads the header block from the current position of stream (lines of
    // at most 8191 bytes, CR dropped, no continuation joining) up to and
    // including its "END-POSTVELD-HEADER:" line. Values are taken as they
    // stand behind the key. False when the stream ends before the end line.
    bool Read(CMyStream* stream);

    // True when a recipient, cut to 249 characters and stripped of tabs,
    // blanks, '<' and '>' at both ends, equals address (ASCII case ignored).
    bool IsRecipient(const char* address) const;
    // True when the list holds exactly one recipient and it is address.
    bool IsOnlyRecipient(const char* address) const {
        return recipients.count == 1 && IsRecipient(address);
    }

    u32 senderIp = 0;  // host order: first part in the high byte
    // The receiver's SPF result for the sender ("SPF-QUERY:"), 0 when no
    // check was made.
    i32 spfResult = 0;
    // "SMTPSERVER:": the system's own mail, which may take the default route
    // when no route covers its recipient.
    bool systemMail = false;
    FString_G senderHost;
    FString_G mailFrom;
    FString_G messageId;
    CMyStringListT recipients;
};

// The address of a recipient entry as IsRecipient compares it: at most 249
// characters, tabs, blanks, '<' and '>' stripped from both ends.
void TrimEnvelopeAddress(const char* text, FString& out);
