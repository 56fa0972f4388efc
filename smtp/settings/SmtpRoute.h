#pragma once
// One route of the SMTP relay: which mails it covers (a mailbox criterion),
// the scan setting they get, their direction, and where they go (a static
// address or host, or the MX hosts of the recipient's domain).

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class MailboxList;
class MailScanSettings;
class SmtpSettings;

class SmtpRoute {
public:
    enum Kind : u32 { kNone = 0, kStaticAddress = 1, kStaticHost = 2, kMx = 3 };
    enum Direction : u32 { kInbound = 0, kOutbound = 1 };

    SmtpRoute() = default;
    ~SmtpRoute();
    SmtpRoute(const SmtpRoute&) = delete;
    SmtpRoute& operator=(const SmtpRoute&) = delete;

    // Parses a route line: criterion, scan-setting name, optional
    // "inbound"/"outbound", "static" target or "mx", options ("greylist",
    // "spf1": only on inbound routes; "requiretls" and "tlsca=FILE" on any
    // route). A new route, or null with the reason in error.
    static SmtpRoute* Parse(const SmtpSettings& settings, const char* text, FString& error);

    // Sets a static target: a dotted address (with ":port"; 0 or none is 25,
    // the port taken modulo 65536) is kind 1, anything else kind 2 keeping
    // the whole text.
    void SetStaticTarget(const char* target);

    MailboxList* criterion = nullptr;          // owned; null for the default route
    const MailScanSettings* scan = nullptr;    // not owned
    Kind kind = kNone;
    u32 address = 0;  // kind 1, host byte order
    FString_G host;   // kind 2, terminated
    u16 port = 0;     // kind 1
    Direction direction = kInbound;
    u8 greylist = 0;
    u8 spf1 = 0;
    // Delivery over this route only through TLS with a verified certificate
    // that names the next hop; set by "requiretls" or "tlsca=FILE".
    u8 requireTls = 0;
    // PEM file of the certificates trusted for this route instead of the
    // system's store; empty for the system's store.
    FString_G tlsCaFile;
};
