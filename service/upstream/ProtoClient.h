#pragma once
// ProtoClient: the common base of the upstream protocol clients. It holds
// what identifies one upstream connection (protocol, user, password, host,
// port), the connection itself and the head and body state of the current
// answer. One session uses a client at a time; the pool hands it over.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/socket/FNetwork.h"
#include "net/socket/FReadBuffer.h"
#include "net/httpproto/HttpTables.h"
#include "streams/ffile/FLogInterface.h"
#include "net/httpproto/ConnectionInfo.h"
#include "net/httpproto/GatewayRequestInfo.h"
#include "net/httpproto/HttpHeaderFields.h"

class ProtoGW;

// Fills out with the hex SHA-256 of password, or empties it for no password.
void PasswordDigest(const FString& password, FString& out);


// How the body of an answer is delimited.
enum EntityBodyDelimiter : i32 { EBD_NONE = 0, EBD_CLOSE = 1, EBD_LENGTH = 2, EBD_CHUNKED = 3 };

// Entity states.
constexpr i32 kEntityDone = 0;     // read to its end
constexpr i32 kEntityCut = 1;      // the server closed before the announced end
constexpr i32 kEntityUnread = 2;   // after Reset

class ProtoClient {
public:
    // Target, credentials, protocol kind and SCIP flag from request; an
    // unconnected socket; no read buffer; entity state 2.
    ProtoClient(u32 poolHash, const GatewayRequestInfo& request, ConnectionInfo* connection, bool scip);
    // The same over an already connected socket, which it takes over.
    ProtoClient(u32 poolHash, const GatewayRequestInfo& request, ConnectionInfo* connection, FNetwork& socket);
    virtual ~ProtoClient();
    ProtoClient(const ProtoClient&) = delete;
    ProtoClient& operator=(const ProtoClient&) = delete;

    // Connects the server socket; throws FX_NetworkError.
    virtual void Connect() = 0;
    // Status 0, message and headers cleared, entity state 2, counters 0.
    virtual void Reset();
    virtual u32 GetProtocolKind() const = 0;
    // Sends the request and reads the answer's head; throws FX_NetworkError.
    virtual void SendRequest(const GatewayRequestInfo& request, ProtoGW& gateway) = 0;
    // The check after an answer; true when the client must not be reused.
    virtual bool CheckConnectionOnce() = 0;
    // The next piece of the body into buffer; 0 at its end.
    virtual u32 ReadEntity(void* buffer, u32 length) = 0;
    // Moves up to length bytes of the body from the server socket into the
    // pipe (its write end) in the kernel, with the body's state kept as
    // ReadEntity keeps it: the count; 0 at its end (also a cut one, as
    // ReadEntity); FNetwork::kSpliceRefused (nothing moved) when the body
    // cannot be spliced now (not delimited by a length, bytes of it already
    // read into the client's buffer, TLS, a kernel without splice for the
    // socket); FNetwork::kPipeFull when the pipe must be drained first.
    // Throws as ReadEntity.
    virtual i32 SpliceEntity(i32 pipeWrite, u32 length) {
        (void)pipeWrite;
        (void)length;
        return FNetwork::kSpliceRefused;
    }
    // The bytes of a body delimited by a length that are still to come; 0
    // for other bodies and once it ended.
    u64 GetEntityBytesLeft() const {
        if (m_entityDelimiter != EBD_LENGTH || m_entityState != kEntityUnread || m_bytesDone >= m_contentLength) return 0;
        return static_cast<u64>(m_contentLength - m_bytesDone);
    }
    // Bytes read from the server into the client's buffer and not yet
    // handed out.
    u32 GetBufferedBytes() const { return m_readBuffer != nullptr ? m_readBuffer->GetUnread() : 0; }
    // True when input or an error is pending on the server socket.
    virtual bool HasPendingData() = 0;
    // True when the body has been read to its announced end: the next
    // ReadEntity returns 0 without reading from the server.
    virtual bool IsEntityComplete() const { return false; }
    // Test of an idle client before reuse: 0 usable.
    virtual i32 checkConnection() = 0;
    virtual u64 GetBytesReceived() const { return m_socket.GetBytesReceived(); }
    virtual u64 GetBytesSent() const { return m_socket.GetBytesSent(); }
    virtual void SendScanRequest() {}
    // Upload data for the server (FTP STOR): the count when sent, -1 when
    // the server's side failed; a count of 0 finishes the upload (0). The
    // clients without uploads refuse: -1.
    virtual i32 WriteEntity(const void* buffer, u32 count) {
        (void)buffer;
        (void)count;
        return -1;
    }
    // True for the native FTP client.
    virtual bool IsFtp() const { return false; }

    // --- State read by the gateway and the pool ---
    u16 GetStatus() const { return m_status; }
    const FString& GetStatusMessage() const { return m_statusMessage; }
    HttpHeaderFields& GetHeaders() { return m_headers; }
    i32 GetEntityState() const { return m_entityState; }
    i32 GetEntityDelimiter() const { return m_entityDelimiter; }
    i64 GetContentLength() const { return m_contentLength; }
    bool IsNotReusable() const { return m_doNotReuse; }
    void SetNotReusable() { m_doNotReuse = true; }
    // Gives up a body before its end (the session gave way): cut, as a read
    // that failed leaves it, and the connection is not used again.
    void GiveUpEntity() {
        if (m_entityState == kEntityUnread) m_entityState = kEntityCut;
        m_doNotReuse = true;
    }
    bool IsUsingProxy() const { return m_usingProxy; }
    FNetwork& GetSocket() { return m_socket; }

    u32 GetPoolHash() const { return m_poolHash; }
    const FString& GetUser() const { return m_user; }
    // Hex SHA-256 of the password ("" without one): the pool matches on it,
    // so the password itself never has to be compared or kept in a key.
    const FString& GetPasswordDigest() const { return m_passwordDigest; }
    const FString& GetHost() const { return m_host; }
    u16 GetPort() const { return m_port; }
    TargetScope GetTargetScope() const { return m_targetScope; }
    void SetConnection(ConnectionInfo* connection) { m_connection = connection; }
    // Writes "ProtoClient-maintain: <protocol>://<user>@<host>:<port>" to this
    // client's log before the pool's idle check; the password's digest, part
    // of the pool key, stays out of the log.
    void LogMaintenanceCheck(const char* protocol);

    // Pool bookkeeping (the pool's lock covers them).
    ProtoClient* m_poolNext = nullptr;
    u64 m_releaseTime = 0;

protected:
    FLogInterface m_baseLog{"ProtoClient", "gw"};
    ConnectionInfo* m_connection;
    u32 m_poolHash;
    u32 m_protocol;
    FString_G m_user, m_password, m_host, m_passwordDigest;
    u16 m_port;
    // Where a connect to m_host may lead (GatewayRequestInfo::targetScope).
    TargetScope m_targetScope = TargetScope::kAny;
    FNetwork m_socket;
    FReadBuffer* m_readBuffer = nullptr;
    bool m_usingProxy = false;
    u16 m_status = 0;
    FString_G m_statusMessage;
    HttpHeaderFields m_headers;
    i32 m_entityState = kEntityUnread;
    bool m_scip;
    i32 m_entityDelimiter = EBD_NONE;
    i64 m_contentLength = 0;
    i64 m_bytesDone = 0;
    bool m_doNotReuse = false;
};
