#pragma once
// CPostmasterMail: a notification mail of the system itself (virus warnings,
// returned-mail notices, alerts, reports) written straight as a spool file:
// first into the temporary directory as "XXXXXXXX.mess", then, on Send,
// into the send queue, where the sender delivers it like any other mail.
//
// The file carries the fixed header block of the system's own mails
// ("FROM-HOST-NAME:[PostMaster Email]", "FROM-HOST-IP:127.0.0.2",
// "SMTPSERVER:", "MAIL-FROM:<>"), an RFC 822 header and a MIME body with one
// text part and optional attachments.
//
// Use: construct, add recipients, Begin, PrintBody and attach, Send,
// destroy. A mail abandoned before Send leaves no file behind. One thread
// uses a mail.
//
// Ownership of attached streams: AttachStream takes the stream over in every
// case (also when it fails, the stream is then deleted); AttachStreamCopy and
// AttachMessage copy the content and leave the caller's stream to the
// caller; AttachFile opens the file itself.

#include <cstdarg>

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "streams/stream/CMyStreamHandle.h"

class CMimeMail;

// Most bytes AttachStreamCopy and AttachMessage copy.
constexpr u64 kPostmasterCopyMax = 33554432;

// The envelope of the system's own mails: the sending host's name and
// address in their header block. Only the system writes these lines (the
// receiver takes no client's value with a line break), so they mark a mail
// that the system made itself.
constexpr const char kPostmasterHostName[] = "[PostMaster Email]";
constexpr u32 kPostmasterHostIp = 0x7F000002;  // 127.0.0.2, host order

// Option bits of Begin.
constexpr u32 kPostmasterNoAutoSubmitted = 4;

class CPostmasterMail : public CMyStreamHandle {
public:
    // No file yet; the From address is "systemadmin" of the current
    // snapshot's messenger section (a placeholder when it is missing, none
    // when it is set empty).
    CPostmasterMail();
    ~CPostmasterMail() override;
    CPostmasterMail(const CPostmasterMail&) = delete;
    CPostmasterMail& operator=(const CPostmasterMail&) = delete;

    // Trims blanks, tabs, '<' and '>' from both ends of address and adds it
    // to the envelope recipients (and, with toHeader, to the To header)
    // unless it is empty, holds CR or LF, or is there already (ASCII case
    // ignored). Returns the number added, 0 or 1.
    int AddRecipients(const char* address, int toHeader);

    // Creates the file in the temporary directory and writes the header
    // block and the RFC 822 header (subject as given; CR and LF in it become
    // blanks), then sets up the text part (text/html with html). False when
    // the file cannot be created ("ALERT" in the mail log); the mail then
    // writes nowhere and Send does nothing.
    bool Begin(const char* subject, u32 options, bool html);

    // printf-style text appended to the text part.
    void PrintBody(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PrintBodyV(const char* format, va_list args);

    // Attachments (see the ownership rules above). contentType may be null
    // or empty: the type of the file name's extension. False when the part
    // could not be added (no Begin, no memory, a file that does not open).
    bool AttachStream(const char* fileName, CMyStream* stream, const char* contentType);
    bool AttachStreamCopy(const char* fileName, CMyStream* stream, const char* contentType);
    bool AttachFile(const char* fileName, const char* path, const char* contentType);
    bool AttachMessage(CMyStream* stream);

    // Writes the MIME body, closes the file and queues it for sending.
    // False when there is no file or writing or queueing failed (the file is
    // then deleted with the mail).
    bool Send();

    // Whether the relay of the current configuration has a way out for a
    // mail of the system's own to address: a route that covers it or a
    // mail server set in "messenger/smtpserver". Without one, a queued
    // mail waits in the send queue until it is given up.
    static bool HasRoute(const char* address);

    const char* MessageId() const { return m_messageId; }
    // The path of the file while it is being written; "" after Send.
    const char* Path() const { return SnapshotPath(); }
    const CMyStringListT& EnvelopeRecipients() const { return m_recipients; }

private:
    const char* SnapshotPath() const;
    bool AddAttachment(const char* fileName, CMyStream* stream, bool ownsStream, const char* contentType);
    void WriteHeader(const char* subject, u32 options);

    char m_messageId[9] = {};
    CMyStringListT m_recipients;
    CMyStringListT m_to;
    FString_G m_from;
    FString_G m_path;
    CMimeMail* m_mail = nullptr;
    CMyStream* m_body = nullptr;  // the text part's stream; owned by the part
};
