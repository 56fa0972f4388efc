#pragma once
// ProtoGW: the gateway object of one proxied client session (HTTP, FTP and
// the mail proxies derive from it). It holds what every protocol needs per
// request: the session's connection object, the relay buffer, the
// access-log record of the current request and the request description; and
// it answers what an upstream protocol client asks of the session while a
// request goes out (the request body, the client's address, where the
// server's address is kept).
//
// The session's access-control context lives in the access layer, above
// this one: the protocol gateway embeds the context and points accessControl
// at it.
//
// ProtoGW::connection: the client side of the session. It owns the accepted
// connection record of the listener (with the client socket) and reports the
// session's end to the listener when it is destroyed.
//
// Both objects belong to the one worker thread that runs the session and
// take no lock.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/httpproto/ConnectionInfo.h"
#include "net/httpproto/GatewayRequestInfo.h"
#include "net/socket/FSockAddr.h"
#include "service/reporting/RequestLogRecord.h"

class AccessControlContext;
class BlockPool;
class ClientActivityWait;
class CZvLogFile;
class FNetwork;
struct AcceptedSession;

class ProtoGW {
public:
    static constexpr u32 kBufferSize = 81920;
    class connection;

    // The gateway of session (not owned; null for a gateway that serves no
    // client connection, such as a background download). The access-log
    // record is bound to the session's ConnectionInfo and writes to the web
    // API log when webApi is set. The request starts empty.
    explicit ProtoGW(connection* session = nullptr, u8 webApi = 0);
    virtual ~ProtoGW();
    ProtoGW(const ProtoGW&) = delete;
    ProtoGW& operator=(const ProtoGW&) = delete;

    // A forwarded request has been sent; sentBytes counts everything sent on
    // the server socket so far. The base does nothing.
    virtual void EndOfRequest(u64 sentBytes) { (void)sentBytes; }
    // Relays the request body from the client connection to server. False
    // (or FX_NetworkError) when that failed. The base has no body.
    virtual bool RelayRequestEntity(FNetwork& server) {
        (void)server;
        return true;
    }
    // True when the body can be sent once more: there is none, or all of it
    // is still held. A body already streamed through is never sent twice.
    virtual bool CanResendRequestEntity() { return true; }
    // The client's address (for X-Forwarded-For): the session's, or null
    // without a session or before it is known.
    virtual const FSockAddr* GetClientAddress();
    // Records the server's address in the session's ConnectionInfo (nothing
    // without a session).
    virtual void SetServerAddress(const FSockAddr& server);

    // The session's ConnectionInfo; null without a session.
    ConnectionInfo* GetConnectionInfo() const;

    connection* const session;
    // The last read or relay step of a transfer: a byte count, 0 at the end,
    // negative on failure.
    i32 lastResult = 0;
    RequestLogRecord requestLog;
    GatewayRequestInfo request;
    // The protocol gateway's context; null for gateways without access
    // control (the mail proxies and the FTP gateway build none).
    AccessControlContext* accessControl = nullptr;
    // The relay buffer, kBufferSize bytes: taken from a pool that all
    // gateways share when the gateway is made, given back when it is
    // destroyed. A session parked between requests gives it back meanwhile
    // (ReleaseBuffers, TakeBuffers), so that thousands of idle keep-alive
    // connections hold no relay buffer and the few in use stay warm.
    u8* buffer = nullptr;

    // Takes the gateway's buffers again after ReleaseBuffers; throws
    // FX_NoMem when there is no memory.
    virtual void TakeBuffers();
    // Gives the gateway's buffers back to their pools; nothing may use them
    // until TakeBuffers.
    virtual void ReleaseBuffers();

protected:
    // A block of size bytes from pool; throws FX_NoMem when there is none.
    static u8* TakeBlock(BlockPool& pool, u32 size);
};

class ProtoGW::connection {
public:
    // Takes holder over (it is freed by the destructor): clientSocket is its
    // socket, the name is prefix followed by the socket's local port
    // ("http_8080"). info is the subclass's ConnectionInfo (not owned; it
    // may not be constructed yet), which the subclass fills.
    connection(AcceptedSession* holder, ConnectionInfo* info, const char* prefix);
    // Frees the wait, then releases the session (ReleaseSession) and frees
    // the holder.
    virtual ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Ends a session for the listener: hands the client record (when there
    // is one) back to the listener thread, gives the connection's places
    // back and closes the client socket. The
    // caller frees the holder. Nothing for a null holder.
    static void ReleaseSession(AcceptedSession* holder);

    // Waits until the client sends something (ClientActivityWait); the wait
    // is made on the first call. server may be null.
    void WaitForClientActivity(FNetwork* server, bool closeMode, CZvLogFile* log);

    AcceptedSession* const holder;
    FNetwork* const clientSocket;
    ConnectionInfo* const connectionInfo;
    FString_G name;

private:
    ClientActivityWait* m_waitSet = nullptr;
};
