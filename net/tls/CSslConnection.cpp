/*
 * Runs TLS over a TCP connection by giving OpenSSL a BIO that moves records with the base class's
 * plain transfers. StartTls prepares the context, SSL object and BIO, does the handshake and then
 * sets m_tlsActive. From then on RawRead and RawWrite go through SSL_read and SSL_write, which
 * come back through the BIO to the socket. EndSsl takes all this down and also cleans up when a
 * later step of StartTls fails. SetPeerCheck has to come before StartTls, which reads its values.
 */
#include "net/tls/CSslConnection.h"

#include <openssl/err.h>

#include <cstdlib>
#include <cstring>

#include "net/tls/SslContexts.h"

namespace {

// The connection BIO ("my private myssl"): TLS records go through the plain
// TCP transfers, never the virtual ones, so they are never encrypted twice.
CSslConnection* ConnectionOf(BIO* bio) { return static_cast<CSslConnection*>(BIO_get_data(bio)); }

int ConnectionWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    CSslConnection* connection = ConnectionOf(bio);
    if (connection == nullptr) return 0;
    if (length <= 0) return 0;
    const u32 n = connection->CTcpConnection::RawWrite(data, static_cast<u32>(length));
    // A transfer of 0 bytes is reported as an error. With the retry flags cleared, OpenSSL takes
    // it as final and not as a call to repeat.
    return n == 0 ? -1 : static_cast<int>(n);
}

int ConnectionRead(BIO* bio, char* buffer, int size) {
    BIO_clear_retry_flags(bio);
    CSslConnection* connection = ConnectionOf(bio);
    if (connection == nullptr) return 0;
    if (size <= 0) return 0;
    const u32 n = connection->CTcpConnection::RawRead(buffer, static_cast<u32>(size));
    return n == 0 ? -1 : static_cast<int>(n);
}

int ConnectionPuts(BIO*, const char*) { return -1; }
int ConnectionGets(BIO*, char*, int) { return -1; }

long ConnectionCtrl(BIO* bio, int command, long number, void*) {
    if (ConnectionOf(bio) == nullptr) return 0;
    switch (command) {
    case BIO_CTRL_RESET:
    case BIO_C_FILE_SEEK:
        return -1;
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(bio, static_cast<int>(number));
        return 1;
    // Flush must report success, since OpenSSL flushes the BIO during the handshake and gives up
    // on a failure; nothing is buffered here.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int ConnectionCreate(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    BIO_clear_flags(bio, ~0);
    return 1;
}

// The BIO only borrows the connection, so nothing is freed here.
int ConnectionDestroy(BIO* bio) { return ConnectionOf(bio) != nullptr ? 1 : -1; }
long ConnectionCallbackCtrl(BIO* bio, int, BIO_info_cb*) { return ConnectionOf(bio) != nullptr ? 1 : -1; }

BIO_METHOD* MakeConnectionMethod() {
    BIO_METHOD* method = BIO_meth_new(0x209, "my private myssl");
    if (method == nullptr) return nullptr;
    BIO_meth_set_write(method, ConnectionWrite);
    BIO_meth_set_read(method, ConnectionRead);
    BIO_meth_set_puts(method, ConnectionPuts);
    BIO_meth_set_gets(method, ConnectionGets);
    BIO_meth_set_ctrl(method, ConnectionCtrl);
    BIO_meth_set_create(method, ConnectionCreate);
    BIO_meth_set_destroy(method, ConnectionDestroy);
    BIO_meth_set_callback_ctrl(method, ConnectionCallbackCtrl);
    return method;
}

BIO* NewConnectionBio(CSslConnection* connection) {
    // Made once, on first use, and shared by all connections; if that fails, later calls return
    // null as well.
    static BIO_METHOD* const method = MakeConnectionMethod();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio != nullptr) BIO_set_data(bio, connection);
    return bio;
}

// Hands the library's protocol messages to the connection. OpenSSL 3 also
// reports record headers and inner content types (256 and up): those are not
// protocol messages.
void MessageTrampoline(int writing, int version, int contentType, const void* data, size_t length, SSL*, void* arg) {
    if (contentType > 255 || arg == nullptr) return;
    static_cast<CSslConnection*>(arg)->OnSslMessage(writing, version, contentType, data, static_cast<u32>(length));
}

}  // namespace

CSslConnection::CSslConnection(u32 bufferFlags) : CTcpConnection(bufferFlags) {}

CSslConnection::~CSslConnection() {
    // Done here because in the base destructor virtual calls would no longer reach this class's
    // RawWrite, which encrypts.
    EndSsl();
    free(m_peerName);
}

void CSslConnection::SetPeerCheck(const char* peerName, bool verify) {
    free(m_peerName);
    // An empty name is stored as null, which makes StartTls fall back to GetPeerText.
    m_peerName = peerName != nullptr && peerName[0] != 0 ? strdup(peerName) : nullptr;
    m_verifyPeer = verify;
}

void CSslConnection::EndSsl() {
    if (m_ssl != nullptr) {
        if (m_tlsActive != 0) {
            // Bytes written under TLS must not go out in the clear later.
            Flush();
            // Called once: it sends the close notification without waiting for the peer's.
            if (IsOpen()) SSL_shutdown(m_ssl);
        }
        SSL_free(m_ssl);  // frees the BIO too
        m_ssl = nullptr;
    }
    // Only a context made by StartTls is freed; one passed in stays with its caller.
    if (m_ownContext != nullptr) {
        SSL_CTX_free(m_ownContext);
        m_ownContext = nullptr;
    }
    // Cleared last, as the flush above still has to go through TLS.
    m_tlsActive = 0;
}

bool CSslConnection::StartTls(bool client, SSL_CTX* context, bool trace) {
    EndSsl();
    // Sends pending plain bytes before the handshake, so that they do not end up in the TLS
    // session.
    Flush();
    if (context == nullptr) {
        // A server needs a context with a certificate, so it cannot go on without one; a client
        // gets its own.
        if (!client) return false;
        m_ownContext = CreateSslClientContext(m_verifyPeer);
        if (m_ownContext == nullptr) return false;
        context = m_ownContext;
    }
    m_ssl = SSL_new(context);
    if (m_ssl == nullptr) {
        EndSsl();
        return false;
    }
    // Set before the handshake so that its messages are traced too.
    if (trace) {
        SSL_set_msg_callback_arg(m_ssl, this);
        SSL_set_msg_callback(m_ssl, MessageTrampoline);
    }
    BIO* bio = NewConnectionBio(this);
    if (bio == nullptr) {
        EndSsl();
        return false;
    }
    // The SSL object takes over the single reference, although the BIO serves both directions.
    SSL_set_bio(m_ssl, bio, bio);
    if (client && !SetSslPeerName(m_ssl, m_peerName != nullptr ? m_peerName : GetPeerText())) {
        EndSsl();
        return false;
    }
    const int result = client ? SSL_connect(m_ssl) : SSL_accept(m_ssl);
    if (result != 1) {
        EndSsl();
        return false;
    }
    // Set only after the handshake; until then RawRead and RawWrite stay plain.
    m_tlsActive = 1;
    return true;
}

u32 CSslConnection::RawRead(void* buffer, u32 size) {
    if (m_tlsActive == 0) return CTcpConnection::RawRead(buffer, size);
    if (size == 0) return 0;
    // SSL_read takes an int, and a size such as 0x80000000 would turn negative. The caller must go
    // by the returned count, which may be smaller than asked.
    const int n = SSL_read(m_ssl, buffer, static_cast<int>(size > 0x7fffffffu ? 0x7fffffffu : size));
    return n > 0 ? static_cast<u32>(n) : 0;
}

u32 CSslConnection::RawWrite(const void* data, u32 length) {
    if (m_tlsActive == 0) return CTcpConnection::RawWrite(data, length);
    if (length == 0) return 0;
    const int n = SSL_write(m_ssl, data, static_cast<int>(length > 0x7fffffffu ? 0x7fffffffu : length));
    // Errors and a closed session both come out as 0, the value that also means failure for the
    // plain transfers.
    return n > 0 ? static_cast<u32>(n) : 0;
}

void CSslConnection::OnSslMessage(int, int, int, const void*, u32) {}

char* GetPeerCertificateSubject(const CSslConnection* connection, char* text, u32 size) {
    if (size == 0) return text;
    // Terminated first, so that without a connection, session or certificate the result is an
    // empty text.
    text[0] = 0;
    SSL* ssl = connection != nullptr ? connection->GetSsl() : nullptr;
    // A borrowed reference, valid as long as the session holds it, so it is not freed.
    X509* peer = ssl != nullptr ? SSL_get0_peer_certificate(ssl) : nullptr;
    if (peer != nullptr) X509_NAME_oneline(X509_get_subject_name(peer), text, static_cast<int>(size));
    return text;
}
