#pragma once
// CMyHttpsSession: CMyHttpSession over TLS (default port 443). The server's
// certificate is checked against the system's trusted certificates and the
// server's host name unless SetVerifyPeer(false) turns that off.

#include "net/http/CMyHttpSession.h"

class CSslConnection;

class CMyHttpsSession : public CMyHttpSession {
public:
    // Talks through a CSslConnection it owns.
    CMyHttpsSession();

    // Ends any TLS session, connects as the plain session does, then starts
    // TLS as client (name checked: the server text given to SetServer).
    bool Connect() override;
    // verify false accepts any server certificate (for a peer the
    // administrator has configured to be trusted without a certificate).
    void SetVerifyPeer(bool verify) { m_verify = verify; }

protected:
    // TLS bytes cannot be dropped undecoded: a connection with input
    // waiting is closed and the request goes out on a new one.
    void DiscardWaitingInput() override;

private:
    CSslConnection* Tls() const;
    bool m_verify = true;
};
