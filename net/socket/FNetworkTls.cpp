// FNetwork: TLS on a connected socket. The handshake and every TLS record go
// through the plain Recv and Send, so they obey the socket's time-outs, and
// the transport's failures reach the caller's error record.

#include "net/socket/FNetwork.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/strings/FString.h"
#include "net/tls/SslContexts.h"

namespace {

// Runs TLS over an FNetwork by giving OpenSSL a BIO whose reads and writes call back into the same
// socket. SslConnect and SslAccept share SslHandshake, which installs m_ssl and points m_recvOp
// and m_sendOp at SslRecv and SslSend once the handshake has succeeded. m_pendingError is set just
// for the length of an OpenSSL call, because the BIO callbacks have no other way to the caller's
// record. The BIO holds a bare pointer to its socket, so a session moves to another socket through
// TakeTls.
FNetwork* SocketOf(BIO* bio) { return static_cast<FNetwork*>(BIO_get_data(bio)); }

}  // namespace

// The transport BIO reaches the pending error record through this class.
struct FNetworkTlsTransport {
    static int Write(BIO* bio, const char* data, int length) {
        BIO_clear_retry_flags(bio);
        FNetwork* socket = SocketOf(bio);
        if (socket == nullptr || length <= 0) return 0;
        // Send reports success for the whole block or failure. No retry flag is set, so OpenSSL
        // takes -1 as final and does not ask for another attempt.
        return socket->Send(data, static_cast<u32>(length), socket->m_pendingError) == 1 ? length : -1;
    }
    static int Read(BIO* bio, char* buffer, int size) {
        BIO_clear_retry_flags(bio);
        FNetwork* socket = SocketOf(bio);
        if (socket == nullptr || size <= 0) return 0;
        const i32 n = socket->Recv(buffer, static_cast<u32>(size), socket->m_pendingError);
        // The transport's end (0) also becomes -1, so a connection that stops without a close
        // alert is not taken for a proper TLS end.
        return n > 0 ? n : -1;
    }
    static long Ctrl(BIO* bio, int command, long number, void*) {
        if (SocketOf(bio) == nullptr) return 0;
        switch (command) {
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(bio);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(bio, static_cast<int>(number));
            return 1;
        case BIO_CTRL_RESET:
        // Write passes its data on at once, so there is nothing to flush, but the answer must be 1
        // because OpenSSL treats a failed flush as a failed write.
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
        case 128:
            return 1;
        default:
            return 0;
        }
    }
    static int Create(BIO* bio) {
        // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
        BIO_set_init(bio, 1);
        BIO_clear_flags(bio, ~0);
        return 1;
    }
    // The socket is not owned by the BIO, so freeing the session leaves the connection open.
    static int Destroy(BIO*) { return 1; }
    static long CallbackCtrl(BIO*, int, BIO_info_cb*) { return 1; }

    static BIO_METHOD* MakeMethod() {
        BIO_METHOD* method = BIO_meth_new(0x209, "");
        if (method == nullptr) return nullptr;
        BIO_meth_set_write(method, Write);
        BIO_meth_set_read(method, Read);
        BIO_meth_set_ctrl(method, Ctrl);
        BIO_meth_set_create(method, Create);
        BIO_meth_set_destroy(method, Destroy);
        BIO_meth_set_callback_ctrl(method, CallbackCtrl);
        return method;
    }
    static BIO* New(FNetwork* socket) {
        // Built once, on first use, and shared by all these BIOs. If that fails, the null stays
        // and every later call returns null.
        static BIO_METHOD* const method = MakeMethod();
        if (method == nullptr) return nullptr;
        BIO* bio = BIO_new(method);
        if (bio != nullptr) BIO_set_data(bio, socket);
        return bio;
    }
};

void FNetwork::FreeTls() {
    if (m_ssl == nullptr) return;
    // This also frees the BIO, which SSL_set_bio handed over to the session.
    SSL_free(m_ssl);
    m_ssl = nullptr;
}

void FNetwork::TakeTls(FNetwork& other) {
    FreeTls();
    m_ssl = other.m_ssl;
    other.m_ssl = nullptr;
    // Without this the session would go on reading and writing through the other socket. Read and
    // write side share one BIO, so one change covers both.
    if (m_ssl != nullptr) BIO_set_data(SSL_get_rbio(m_ssl), this);
}

void FNetwork::SslHandshake(ssl_ctx_st* context, bool client, const char* peerName, const char* failure) {
    SSL* ssl = context != nullptr ? SSL_new(context) : nullptr;
    BIO* bio = ssl != nullptr ? FNetworkTlsTransport::New(this) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl);
        Throw(failure);
    }
    // From here the session owns the BIO, and the error paths below free only ssl.
    SSL_set_bio(ssl, bio, bio);
    FString_G peerText;
    if (client && peerName == nullptr) peerText = m_peer.ToString();
    if (client && !SetSslPeerName(ssl, peerName != nullptr ? peerName : peerText.CStr())) {
        SSL_free(ssl);
        Throw(failure);
    }
    FX_MediaError record;
    m_pendingError = &record;
    const int result = client ? SSL_connect(ssl) : SSL_accept(ssl);
    m_pendingError = nullptr;
    if (result != 1) {
        SSL_free(ssl);
        Throw(failure);
    }
    // An earlier session is replaced only now, so a failed handshake leaves m_ssl and both
    // operation pointers as they were.
    FreeTls();
    m_ssl = ssl;
    m_recvOp = &FNetwork::SslRecv;
    m_sendOp = &FNetwork::SslSend;
}

void FNetwork::SslConnect(const char* peerName, bool verify) {
    SSL_CTX* context = CreateSslClientContext(verify);
    if (context == nullptr) Throw("error while SSL-connecting");
    try {
        SslHandshake(context, true, peerName, "error while SSL-connecting");
    } catch (...) {
        SSL_CTX_free(context);
        throw;
    }
    // The session holds its own reference to the context.
    SSL_CTX_free(context);
}

void FNetwork::SslAccept(ssl_ctx_st* context) { SslHandshake(context, false, nullptr, "error while SSL-accepting"); }

u32 FNetwork::GetTlsPending() const {
    if (m_ssl == nullptr) return 0;
    // These bytes are already decrypted inside OpenSSL, so a wait on the descriptor does not show
    // them.
    const int pending = SSL_pending(m_ssl);
    return pending > 0 ? static_cast<u32>(pending) : 0;
}

i32 FNetwork::SslRecv(void* buffer, u32 size, FX_MediaError* error) {
    m_pendingError = error;
    // OpenSSL takes an int: a size of 3000000000 is cut to 2147483647 instead of turning negative.
    const int n = SSL_read(m_ssl, buffer, static_cast<int>(size > 0x7fffffffu ? 0x7fffffffu : size));
    m_pendingError = nullptr;
    if (n > 0) return n;
    const int reason = SSL_get_error(m_ssl, n);
    // The session's view wins over what the transport recorded: a close
    // without the close alert is an error here, never a clean end.
    if (error != nullptr) {
        error->InitStatic(this, reason == SSL_ERROR_ZERO_RETURN ? "SSL-closed while receiving" : "error while SSL-receiving");
        error->SetClosedByPeer(false);
    }
    return reason == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

i32 FNetwork::SslSend(const void* data, u32 length, FX_MediaError* error) {
    if (length == 0) return 1;
    m_pendingError = error;
    const int n = SSL_write(m_ssl, data, static_cast<int>(length > 0x7fffffffu ? 0x7fffffffu : length));
    m_pendingError = nullptr;
    if (n == static_cast<int>(length)) return 1;
    // Unlike SslRecv, this keeps a text that the transport has already recorded and fills in the
    // general one only when there is none.
    if (error != nullptr && error->GetText() == nullptr) error->InitStatic(this, "error while SSL-sending");
    return 0;
}
