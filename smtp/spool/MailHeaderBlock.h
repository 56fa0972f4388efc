#pragma once
// The mail header block: the envelope lines in front of the message in every
// spool file, "KEY:value" with CR LF, ended by "END-POSTVELD-HEADER:". It
// carries the client, the sender and the recipients from the receiver to
// the scanner, the sender and the filter library.
//
// Values come from SMTP clients (addresses, host names): a value holding CR
// or LF would add a line of its own, so such values are refused.

#include "core/strings/FString.h"

// Keys of the block.
constexpr const char kHeaderFromHostName[] = "FROM-HOST-NAME:";
constexpr const char kHeaderFromHostIp[] = "FROM-HOST-IP:";
constexpr const char kHeaderSmtpServer[] = "SMTPSERVER:";
constexpr const char kHeaderMailFrom[] = "MAIL-FROM:";
constexpr const char kHeaderRcptTo[] = "RCPT-TO:";
constexpr const char kHeaderSpfQuery[] = "SPF-QUERY:";
constexpr const char kHeaderMessageId[] = "MESSAGE-ID:";
constexpr const char kHeaderEnd[] = "END-POSTVELD-HEADER:";

// Longest line the relay's readers take, without CR LF.
constexpr u32 kHeaderLineMax = 8191;
// Longest message line the receiver takes into the spool, without CR LF and
// without a stuffing dot (on the wire it may have one more byte); the sender
// passes lines of this length on whole.
constexpr u32 kMessageLineMax = 8188;

// Builds a block into a text: lines in the order they are added.
class MailHeaderBlock {
public:
    // Appends "key" + value + CR LF. False (nothing appended) when the value
    // holds CR or LF or the line would be longer than kHeaderLineMax.
    bool Add(const char* key, const char* value);
    // Appends the end line; the block is complete.
    void End();

    const FString_G& Text() const { return m_text; }
    FString_G& Text() { return m_text; }

private:
    FString_G m_text;
};
