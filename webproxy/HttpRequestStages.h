#pragma once
// The stages of the HTTP gateway that work on one request after the request
// loop has read its request line: the decision and the forwarding with its
// scan. Each stage is a process-wide function, bound once at start-up by the
// code that implements it; the request loop calls through this table.
//
// Results of both stages, as the request loop reads them:
//   0  (decision only) the request is allowed: forward it;
//   1  the front end takes over the rest of the request: nothing to send;
//   2  the answer has been written; the connection may continue;
//   3  the answer has been written; the connection ends after it.

#include "core/winport/WinTypes.h"

class HTTPgw;

constexpr i32 kRequestAllowed = 0;
constexpr i32 kRequestFrontEnd = 1;
constexpr i32 kRequestAnswered = 2;
constexpr i32 kRequestAnsweredClose = 3;

struct HttpRequestStages {
    // Decides the request of requestLine (zero-terminated, without its line
    // end). The stage reads the header block itself
    // (HTTPgw::ReadRequestHeader) and may throw HTTPexception or
    // FX_NetworkError. Null: no decision is bound, and every request is
    // refused with "503 Service Unavailable".
    i32 (*decide)(HTTPgw& gateway, char* requestLine) = nullptr;
    // Forwards an allowed request and relays the answer (HTTPgw::
    // ForwardAndScan: the download pipeline scans it). Null: no forwarding is
    // bound, and an allowed request is answered "502 Bad Gateway".
    i32 (*forwardAndScan)(HTTPgw& gateway) = nullptr;
};

// Constant-initialised: a binding made while static objects are built is
// never overwritten.
extern HttpRequestStages g_httpRequestStages;
