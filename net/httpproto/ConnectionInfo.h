#pragma once
// ConnectionInfo: the addresses and the transparent mode of one proxied
// client session, embedded in the session's connection object; the gateway,
// the upstream client and the access-log record point to it. It belongs to
// the one worker thread that runs the session and is not locked.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/socket/FSockAddr.h"

class FNetwork;

// How the client reached the proxy.
enum ConnectionMode : i32 {
    kModeExplicit = 0,     // the client addressed the proxy itself
    kModeTransparent = 1,  // redirected; upstream from the proxy's own address
    kModeSpoofing = 2,     // redirected; upstream appears to come from the client
    kModeSecondary = 3,    // secondary connection announced by the front end
};

struct ConnectionInfo {
    FSockAddr clientAddress;     // the client's socket address; empty until filled
    FSockAddr serverAddress;     // the destination server; empty until known
    u32 clientSecondIPv4 = 0;    // second client-side IPv4 (host order); 0 = none
    u32 frontEndIPv4 = 0;        // front-end proxy that forwarded the connection
    u16 frontEndPort = 0;        // first port of its "proxy=" parameter
    u16 frontEndSecondPort = 0;  // second port of its "proxy=" parameter
    i32 mode = kModeExplicit;
    FString modeName;    // transparent mode for the access log; empty when explicit
    FString policyName;  // the front end's policy name, URL-decoded

    // Copies the socket's peer address (IPv4 or IPv6; any other length
    // leaves clientAddress empty) and, when the socket has a secondary
    // address, its IPv4 value into clientSecondIPv4.
    void SetClientFromSocket(const FNetwork& socket);
    // Copies an IPv4 or IPv6 address into serverAddress; any other length
    // empties it.
    void SetServerAddress(const FSockAddr& address);
};

// The mode of a transparent session: spoofing when the process has the
// kernel's transparent-proxy facility (facilityVersion != 0) and the client
// is not the one client for which spoofing was switched off; else plain
// transparent.
i32 TransparentModeFor(u32 facilityVersion, u32 clientIPv4, u32 spoofingOffIPv4);
