#pragma once
// HttpGet: downloads one URL into a stream over plain HTTP, directly or
// through a proxy, with basic authentication, resumption and progress
// reports. The database auto-update and the updater download with it.
//
// The server is untrusted: header lines are capped at 8192 bytes, the
// status and length are parsed from bounded texts, and the body goes to the
// caller's stream as it arrives (the caller checks what it got).

#include <cstdint>

#include "core/winport/WinTypes.h"

class CMyStream;

struct HttpGetRequest {
    char url[1024];        // "http[s]://host[:port]/path" or "host[:port]/path"
    char proxyHost[260];   // empty: connect directly
    u16 port;              // the proxy's port; 0: 8080 with a proxy, 80 without
    char user[260];        // non-empty: "Authorization: basic"
    char password[260];
    char proxyUser[260];   // non-empty with a proxy: "Proxy-Authorization: basic"
    char proxyPassword[260];
    char userAgent[260];   // empty: the default agent text
    CMyStream* output;     // receives the body at its current position
    u64 abortEvent;        // event handle; 0 or all ones: none
    // total: the expected end position, all ones without a length.
    void (*progress)(uintptr_t userData, u64 total, u64 received);
    u32 flags;             // kHttpGet... bits
    uintptr_t userData;
};

constexpr u32 kHttpGetHttp10 = 0x1;         // HTTP/1.0 instead of 1.1
constexpr u32 kHttpGetSocketsStarted = 0x2; // the caller started the socket layer
constexpr u32 kHttpGetResume = 0x4;         // continue at the output's position (HTTP/1.1)
// The URL is another server's word: a direct connection goes only to an
// address outside this host (loopback, link-local and its own addresses are
// refused), checked on the address dialled.
constexpr u32 kHttpGetNotGatewayLocal = 0x8;

// Results of HttpGet.
constexpr i32 kHttpGetOk = 0;
constexpr i32 kHttpGetNoSockets = -7;
constexpr i32 kHttpGetConnectFailed = -10;
constexpr i32 kHttpGetBadStatus = -12;
constexpr i32 kHttpGetSendFailed = -18;
constexpr i32 kHttpGetReset = -21;
constexpr i32 kHttpGetTimeout = -22;
constexpr i32 kHttpGetInterrupted = -23;  // also a signalled abort event
constexpr i32 kHttpGetReceiveFailed = -24;
constexpr i32 kHttpGetBadUrl = -27;
constexpr i32 kHttpGetRefusedTarget = -28;  // kHttpGetNotGatewayLocal: only this host's addresses

// What a result of HttpGet means, in words for a log line ("" for one that
// is not among the codes above).
const char* HttpGetResultText(i32 code);

// Splits a URL: host (128 bytes), path (260 bytes), port (80 after "http:",
// 443 after "https:", the number after ':' when one is given, else left as
// it was). False for a
// host over 127 characters, a ':' not followed by a digit, or a path that
// does not fit.
bool ParseHttpUrl(const char* url, char* host, char* path, u16* port);
// The same, telling whether the URL named its port and asks for TLS.
bool SplitHttpUrl(const char* url, char* host, char* path, u16* port, bool* explicitPort, bool* tls);
// True when url names the same server as the administrator's server URL:
// the host as written (compared without regard to case) and the port. A
// URL either cannot be read as names none.
bool HttpUrlNamesServer(const char* url, const char* server);

// Runs the transfer on a copy of the request; a port written in the URL is
// the one connected for a direct connection. A TLS handshake or certificate
// check that fails gives kHttpGetConnectFailed. One of the codes above.
i32 HttpGet(const HttpGetRequest* request);
