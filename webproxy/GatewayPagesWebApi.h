#pragma once
// What the HTTP gateway's web API listener needs of the web API server and
// its embedded administration GUI. The web API subsystem binds these once at
// start-up; while a hook is null, its requests get the 404 page.

#include "core/winport/WinTypes.h"
#include "service/listen/AcceptedSession.h"

class HTTPgw;
class FNetwork;

// A connection's place among the web API listener's connections: filled by
// the listener's admission hook (bound by the web API), moved by
// handshakeDone, given back when the connection's record is freed.
using WebApiPlace = ConnectionPlace;

struct WebApiPageHooks {
    // True when the request carries a valid web API session, which the call
    // also extends.
    bool (*touchSession)(HTTPgw& gateway) = nullptr;
    // The embedded GUI file of name (the path without its leading "/"): true
    // with its bytes, which live as long as the process.
    bool (*findGuiFile)(const char* name, const u8** begin, const u8** end) = nullptr;
    // The strong entity tag (quotes included) of the embedded GUI file of
    // name; null when it has none (the file is then sent without one).
    const char* (*guiFileTag)(const char* name) = nullptr;
    // Handles a request whose path begins with "/api/" over the gateway's
    // client connection. False when it declines; true when it has written
    // the answer itself.
    bool (*handleRequest)(HTTPgw& gateway) = nullptr;
    // The TLS handshake of place's connection completed: it moves to the
    // places of finished handshakes; false when there is none left for it
    // (the connection is closed).
    bool (*handshakeDone)(WebApiPlace* place) = nullptr;
};

// Constant-initialised: a binding made while static objects are built is
// never overwritten.
extern WebApiPageHooks g_webApiPages;
