#pragma once
// TLS contexts of the system. Every context runs TLS 1.2 or later with the
// library's default cipher list. Client contexts verify the server against
// the system's trusted certificates (the library's default locations, which
// the SSL_CERT_FILE and SSL_CERT_DIR environment variables can replace)
// unless the caller turns verification off; the host name is checked per
// session (SetSslPeerName).
//
// Certificate and key files are the administrator's; the library parses
// them. Failures return null with the cause in the library's error queue.

#include <openssl/ssl.h>

#include "core/winport/WinTypes.h"

class CMyStream;

// A client context; with verifyPeer the handshake fails unless the server's
// chain leads to a trusted certificate. Null on failure.
SSL_CTX* CreateSslClientContext(bool verifyPeer);

// Names the server for a client session: SNI (for a host name) and, when the
// context verifies, the name or IP address the certificate must carry.
// False when the library refuses the name.
bool SetSslPeerName(SSL* ssl, const char* host);

// A server context from the first PEM certificate of certificateStream and
// the PEM private key (no pass phrase) of keyStream, both read from their
// current positions; every further PEM certificate of certificateStream is
// added as an extra chain certificate. Null on any failure; nothing created
// is left behind. The caller frees the context (SSL_CTX_free).
SSL_CTX* CreateSslServerContext(CMyStream* certificateStream, CMyStream* keyStream);
// The same from two files; null when either cannot be opened.
SSL_CTX* CreateSslServerContextFromFiles(const char* certificatePath, const char* keyPath);

// Narrows a server context to forward-secret AEAD suites: TLS 1.2 with
// ECDHE and AES-GCM or ChaCha20-Poly1305, and TLS 1.3 (whose suites all
// are). No static-RSA key exchange, no CBC. False when the library refuses.
bool RestrictToForwardSecretAead(SSL_CTX* context);

// index < 0: the context's own certificate; index >= 0: that extra chain
// certificate. Owned by the context; null when absent.
X509* GetContextCertificate(SSL_CTX* context, int index);
// Writes the one-line subject of that certificate into text (size bytes,
// at least 1); "" when absent. Returns text.
char* GetContextCertificateSubject(SSL_CTX* context, int index, char* text, u32 size);
// Sets *text (malloc'd, replaced; the caller frees it) to the subject and
// "/valid=dd.mm.yyyy - dd.mm.yyyy" (start, end); the validity is left out
// when the certificate has none. 1 when the certificate exists, else 0 with
// an empty text.
int FormatContextCertificateSummary(char** text, SSL_CTX* context, int index);
