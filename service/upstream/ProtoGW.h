#pragma once
// ProtoGW: what an upstream protocol client asks of the gateway session that
// uses it while a request goes out: the request body, the client's address
// and where the session keeps the server's address.

#include "core/winport/WinTypes.h"
#include "net/socket/FSockAddr.h"

class FNetwork;

class ProtoGW {
public:
    virtual ~ProtoGW() = default;
    // Relays the request body from the client connection to server. False
    // (or FX_NetworkError) when that failed. The default has no body.
    virtual bool RelayRequestEntity(FNetwork& server) {
        (void)server;
        return true;
    }
    // True when the body can be sent once more: there is none, or all of it
    // is still held. A body already streamed through is never sent twice.
    virtual bool CanResendRequestEntity() { return true; }
    // The request is out; sentBytes counts everything sent on the server
    // socket so far.
    virtual void EndOfRequest(u64 sentBytes) { (void)sentBytes; }
    // The client's address (for X-Forwarded-For); null when unknown.
    virtual const FSockAddr* GetClientAddress() { return nullptr; }
    // Records the server's address for the session.
    virtual void SetServerAddress(const FSockAddr& server) { (void)server; }
};
