#pragma once
// What the HTTP gateway's web API listener needs of the web API server and
// its embedded administration GUI. The web API subsystem binds these once at
// start-up; while a hook is null, its requests get the 404 page.

#include "core/winport/WinTypes.h"

class HTTPgw;
class FNetwork;

// A connection's place among the web API listener's connections: filled by
// admitConnection, moved by handshakeDone, given back by connectionEnded.
struct WebApiPlace {
    u8 key[16] = {};  // whose place: the client's address, or its user on this host
    u8 stage = 0;     // kNone, kHandshake or kEstablished
    static constexpr u8 kNone = 0;
    static constexpr u8 kHandshake = 1;
    static constexpr u8 kEstablished = 2;
};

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
    // A new connection of the web API listener: true when its TLS
    // handshake may be served (place then holds it until connectionEnded),
    // false when it is closed at once. Null admits every one.
    bool (*admitConnection)(const FNetwork& client, WebApiPlace* place) = nullptr;
    // The handshake of place's connection completed: it moves to the
    // places of finished handshakes; false when there is none left for it
    // (the connection is closed).
    bool (*handshakeDone)(WebApiPlace* place) = nullptr;
    void (*connectionEnded)(WebApiPlace* place) = nullptr;
};

// Constant-initialised: a binding made while static objects are built is
// never overwritten.
extern WebApiPageHooks g_webApiPages;
