/*
 * Runs the plain session's requests over TLS by giving it a TLS connection and overriding two
 * steps: each new connection gets a handshake, and a kept-alive one with anything waiting is given
 * up instead of drained.
 */
#include "net/http/CMyHttpsSession.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "net/tls/CSslConnection.h"

CMyHttpsSession::CMyHttpsSession()
    : CMyHttpSession(new CSslConnection(CMyStream::kReadBuffer | CMyStream::kWriteBuffer)) {
    // Replaces the port 80 set by the base constructor; SetServer reads it later.
    m_defaultPort = htons(443);
}

CSslConnection* CMyHttpsSession::Tls() const { return static_cast<CSslConnection*>(m_connection); }

bool CMyHttpsSession::Connect() {
    CSslConnection* tls = Tls();
    tls->EndSsl();
    if (!CMyHttpSession::Connect()) return false;
    // Must precede StartTls, whose handshake uses the name and the check setting.
    tls->SetPeerCheck(GetServerName(), m_verify);
    if (tls->StartTls(true, nullptr, false)) return true;
    tls->Close();
    return false;
}

void CMyHttpsSession::DiscardWaitingInput() {
    CSslConnection* tls = Tls();
    tls->Flush();
    if (tls->GetSsl() == nullptr) return;
    // Waiting bytes, or the server's close: either way a new connection.
    u8 probe;
    if (SSL_pending(tls->GetSsl()) > 0 || recv(tls->GetSocket(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) {
        tls->EndSsl();
        tls->Close();
    }
}
