#pragma once
// HTTPclient: the upstream side of the HTTP proxy. One object holds one TCP
// connection to an origin server or an upstream proxy and sends one request
// at a time over it with HTTP/1.1 keep-alive; it reads the status line and
// the header block, then hands out the body piece by piece, delimited by the
// connection's end, a Content-Length or chunked transfer coding.
//
// Answers come from servers on the network: untrusted input. Status and
// header lines are capped by the read buffer (16 KB) and the header reader;
// Content-Length values and chunk sizes must be plain numbers without sign
// or overflow, or the answer fails.

#include "core/strings/FString.h"
#include "service/upstream/ProtoClient.h"

class HTTPclient : public ProtoClient {
public:
    static constexpr u32 kDefaultConnectTimeout = 10000;
    static constexpr u32 kDefaultResponseTimeout = 60000;
    static constexpr u32 kDefaultPostTimeout = 300000;
    static constexpr u16 kDefaultHttpPort = 8080;
    static constexpr u32 kMaxAttempts = 3;

    // Builds the client for request, takes the time-outs and connects;
    // FX_NetworkError when the connect fails.
    HTTPclient(u32 poolHash, const GatewayRequestInfo& request, ConnectionInfo* connection, bool scip = false);
    // Takes over a connected socket (a front-end's connection) instead of
    // connecting.
    HTTPclient(u32 protocol, const GatewayRequestInfo& request, ConnectionInfo* connection, FNetwork& socket);
    ~HTTPclient() override;

    void Connect() override;
    u32 GetProtocolKind() const override { return kProtoHttp; }
    // Sends the request (and the gateway's body) and reads the answer's head.
    // A request is sent again on a new connection only when this connection
    // had served earlier requests, failed before any answer byte came, and
    // the gateway can still send its body. Throws FX_NetworkError.
    void SendRequest(const GatewayRequestInfo& request, ProtoGW& gateway) override;
    // The check after an answer, without a system call: true (not reusable)
    // when the body was not read to its end, the server or the answer asked
    // for the close, or bytes beyond the answer are buffered.
    bool CheckConnectionOnce() override;
    u32 ReadEntity(void* buffer, u32 length) override;
    i32 SpliceEntity(i32 pipeWrite, u32 length) override;
    bool HasPendingData() override;
    bool IsEntityComplete() const override;
    i32 checkConnection() override;
    void SendScanRequest() override;

    bool IsLoopback() const { return m_loopback; }
    bool IsCloseSet() const { return m_close; }
    u32 GetResponseVersion() const { return m_responseVersion; }
    u32 GetRequestCounter() const { return m_requestCounter; }
    u32 GetConnectTimeout() const { return m_connectTimeout; }
    u32 GetResponseTimeout() const { return m_responseTimeout; }
    u32 GetPostTimeout() const { return m_postTimeout; }

private:
    void TakeTimeouts();
    // True (logged) when the connection is closed or holds read bytes
    // beyond the answer: it cannot carry another request.
    bool HasBufferedLeftover();
    // Reads status lines until one is not 100, and the header blocks.
    void ReadAnswerHead();
    void SetBodyFraming(const GatewayRequestInfo& request);
    // Reads the next chunk-size line; the size, strictly parsed.
    i64 ReadChunkSize();
    // A send or receive failure: throws unless the request may be sent
    // again on a new connection, which it then opens.
    // A failure while the body is read: ends the body (cut, or done for a
    // body delimited by the server's orderly close) and returns 0, or
    // throws the error the caller reports.
    u32 EndEntityOnError(const FX_NetworkError& e);
    void RetryOrThrow(const char* message, bool reused, bool answerStarted, ProtoGW& gateway);

    FLogInterface m_log{"HTTPclient", "gw"};
    FString_G m_extraHeaders;
    u32 m_responseVersion = 0;
    bool m_loopback = false;
    bool m_addForwardedFor = false;
    bool m_close = false;
    u32 m_requestCounter = 0;
    u32 m_connectTimeout = kDefaultConnectTimeout;
    u32 m_responseTimeout = kDefaultResponseTimeout;
    u32 m_postTimeout = kDefaultPostTimeout;
};

// In-band lines to a front-end proxy on the client's own connection.
// "$ISAINFO end_of_response csent=<bytes>[deny <text>]\r\n"; the deny text is
// cleared after use.
void SendIsaEndOfResponse(HTTPclient& client, u64 bytesSent, FString& denyText);
// Writes "$ISAINFO tunnel_request csent=<bytes sent on other>\r\n", then
// drops what arrives on the client's connection until other has input;
// returns the bytes received on the client's connection. Throws
// "TunnelRequest: Timeout while flushing data" when neither has input within
// the receive time-out, or on an error.
u64 TunnelRequest(HTTPclient& client, FNetwork& other, void* buffer, u32 bufferSize);
// Receives and drops count bytes from the client's connection.
void SkipClientData(HTTPclient& client, u64 count, void* buffer, u32 bufferSize);
