#pragma once
// MailGW: the common base of the mail proxy sessions (POP3, IMAP, NNTP,
// transparent SMTP). It holds the connection to the mail server, the file
// stream with the message in hand, the session's configuration and scan
// setting and its envelope, and does what every mail session needs:
// connecting to the server, writing protocol lines, sending the held
// message with dot-stuffing, and running the mail scanning core over it.
//
// A session reads a message from one side into the mail buffer, calls
// scan_mail (or scan_file for a single item) and relays the buffer
// afterwards, whatever the scan left in it.
//
// Belongs to the one worker thread that runs the session.

#include <cstdarg>

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "smtp/scanner/CSmtpScannerCore.h"
#include "net/httpproto/ConnectionInfo.h"
#include "net/socket/FNetwork.h"
#include "net/socket/FReadBuffer.h"
#include "service/upstream/ProtoGW.h"
#include "smtp/spool/SpoolHeader.h"
#include "streams/stream/CMyStreamT.h"

class CCfgTree;
class CMimeMail;
class ConfigSnapshot;
class MailScanSettings;
struct ScanResult;

// Protocol kinds of the mail sessions.
constexpr u32 kMailProtoPop3 = 3;
constexpr u32 kMailProtoImap = 4;
constexpr u32 kMailProtoNntp = 5;
constexpr u32 kMailProtoSmtp = 6;

class MailGW : public ProtoGW {
public:
    class connection;

    // The server socket unconnected, the mail buffer without a file, the
    // envelope empty, one reference to the current snapshot.
    MailGW(connection* session, u32 kind);
    ~MailGW() override;

    // "pop3", "imap", "nntp", "smtp"; "????" for other kinds.
    const char* GetProtocolName() const;
    // "<proto> connection from <client>:<port> to <server>:<port> (tproxy)"
    // or "... (non-transparent)" with the configured server.
    FString_G DescribeConnection() const;
    // Connects to the intercepted destination (transparent) or to the
    // configured server (request.host, request.port) with the section's
    // time-outs. False on any network error (nothing logged; its text is
    // kept in connectError). A server by name is dialled only on the
    // addresses within serverScope, checked on the very addresses
    // connected to. An intercepted destination on this host (loopback,
    // link-local, the gateway's own addresses) is refused unless
    // DestinationNamedByAdministrator; the refusal goes to the mail log.
    bool ConnectToServer();
    // The protocol's standard port: 110, 143, 119, 25.
    u16 StandardPort() const;
    // True when the section names destination itself: its <proto>_SERVER
    // is that address literal and <proto>_SERVER_PORT (0 or none: the
    // standard port) its port, or ALLOWED_SERVERS lists the address with
    // that port (without a port: at the standard port).
    bool DestinationNamedByAdministrator(const FSockAddr& destination) const;
    // The scan setting named by the section's "SCANNER_RULE" (default
    // "default"), else the default one.
    void SelectScanSettings();
    // Sends the mail buffer from its start with dot-stuffing: the bytes
    // as held (bare LF line ends too), a '.' doubled at the start of every
    // line and a last line without LF ended with CR LF. The terminating
    // "." line is the session's to send. Network errors propagate.
    void SendMailBuffer(FNetwork& socket);
    // Scans the buffered message as a mail (direction 0 inbound, 1
    // outbound); the buffer then holds the message to relay. False when the
    // scan could not run (engine not ready): the buffer is unchecked and
    // must not be relayed as if it were.
    bool scan_mail(int direction);
    // Scans the buffer as one item named name; an item that may not pass
    // leaves the buffer empty. False when the scan could not run.
    bool scan_file(const char* name);
    // The core's store callback (context: the MailGW).
    static long StoreInfectedMail(void* context, FString& link, CMyStream* body, const char* name,
                                  const ScanResult& result);

    // One line into the session's log.
    virtual void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const u32 kind;
    connection* const mailSession;
    FNetwork server;
    CMyStreamT<char, CMyStreamHandle> mailBuffer;
    ConfigSnapshot* configuration;
    CCfgTree* proxySection = nullptr;
    const MailScanSettings* scanSettings = nullptr;
    CMimeMail* storeMail = nullptr;
    SpoolHeader envelope;
    TargetScope serverScope = TargetScope::kAny;
    FString_G connectError;

protected:
    // What the scans give the core: the buffer as input and output, the
    // session's setting and envelope, no dropping.
    CSmtpScannerCore::Params CoreParams(int direction);
};

// The client side of a mail session: a line reader over the client socket
// and the session's ConnectionInfo.
class MailGW::connection : public ProtoGW::connection {
public:
    // Takes holder over; named prefix followed by the local port.
    connection(AcceptedSession* holder, const char* prefix);
    ~connection() override = default;

    ConnectionInfo info;
    FReadBuffer reader;
    FString_G text1;
    FString_G text2;
};

// Writes text and CR LF: one write for texts of at most 2045 bytes, else
// the text and then CR LF. length: the text's bytes (kMailTextLength: up to
// its terminating zero).
constexpr u32 kMailTextLength = 0xFFFFFFFFu;
void WriteMailLine(FNetwork& socket, const char* text, u32 length = kMailTextLength);

// One line into the mail log.
void MailLogPrintf(u32 type, const char* format, ...) __attribute__((format(printf, 2, 3)));
