#pragma once
// CSslConnection: a CTcpConnection that can run TLS on its connected socket
// (STARTTLS of the SMTP servers and the remote manager, HTTPS downloads).
// While TLS is off it is exactly a CTcpConnection; once StartTls succeeds its
// stream bytes go through the TLS session, whose records travel over the
// plain TCP transfers with their time-outs and stop event.
//
// The peer is untrusted. In the client role the server's certificate is
// verified against the system's trusted certificates and the peer name
// (SetPeerCheck) unless the caller turns verification off.

#include <openssl/ssl.h>

#include "net/tcp/CTcpConnection.h"

class CSslConnection : public CTcpConnection {
public:
    // As CTcpConnection; TLS off, peer verification on.
    explicit CSslConnection(u32 bufferFlags);
    // Flushes pending bytes through TLS, ends TLS, then closes as
    // CTcpConnection does.
    ~CSslConnection() override;

    // The name the server certificate must carry in the client role (also
    // sent as SNI); null checks the connected peer's IPv4 address. verify
    // false accepts any server certificate. Used when StartTls makes its own
    // client context; a caller's context keeps its own verification mode.
    void SetPeerCheck(const char* peerName, bool verify);

    // Starts TLS on the connected stream: ends a previous session, writes
    // out pending plain bytes and drops plain read-ahead (bytes a peer sent
    // before the handshake must not pass as protected), then handshakes.
    // client: connect role; without a context the connection makes its own
    // verifying client context. The server role needs the caller's context
    // (it stays the caller's). trace: every protocol message is handed to
    // OnSslMessage. True with TLS on; false with TLS off and the cause in
    // the library's error queue. Never throws.
    bool StartTls(bool client, SSL_CTX* context, bool trace);
    // Writes out pending bytes, sends the close alert, frees the session and
    // the own context; TLS off. Any time; nothing when TLS is off.
    void EndSsl();

    // Through the TLS session while TLS is on, else CTcpConnection's.
    // 0 for nothing (failure or end of data).
    u32 RawRead(void* buffer, u32 size) override;
    u32 RawWrite(const void* data, u32 length) override;

    // One TLS protocol message seen with tracing on: direction 0 received,
    // 1 sent. Empty here.
    virtual void OnSslMessage(int direction, int version, int contentType, const void* data, u32 length);

    bool IsTlsActive() const { return m_tlsActive != 0; }
    SSL* GetSsl() const { return m_ssl; }

private:
    SSL* m_ssl = nullptr;
    SSL_CTX* m_ownContext = nullptr;
    u8 m_tlsActive = 0;
    bool m_verifyPeer = true;
    char* m_peerName = nullptr;  // malloc'd; null: the peer's address
};

// The one-line subject of the peer certificate kept in the session, into
// text (size bytes, at least 1); "" when there is none. Returns text.
char* GetPeerCertificateSubject(const CSslConnection* connection, char* text, u32 size);
