// FNetwork in TLS mode: handshakes through the socket's own transfers, the
// TLS transfers behind Read and Write, and their errors.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <thread>

#include "SocketTestUtil.h"
#include "net/socket/FNetwork.h"
#include "net/tls/CSslConnection.h"
#include "net/tls/SslContexts.h"
#include "tests/net/TcpTestPeer.h"
#include "tests/net/TlsTestPeers.h"

using nettest::ConnectPair;
using tlstest::Child;
using tlstest::Pki;

namespace {

// The text can be null, and a std::string must not be built from a null pointer.
std::string TlsErrorText(const FX_NetworkError& e) { return e.GetText() ? e.GetText() : "(null)"; }

// OpenSSL takes its default trust file from this variable, so the guard has to exist before the
// client handshakes and live until that is done.
struct NetworkTlsTrustTestCa {
    explicit NetworkTlsTrustTestCa(const std::string& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~NetworkTlsTrustTestCa() { unsetenv("SSL_CERT_FILE"); }
};

// Returns what a single Read delivers, at most 256 bytes, which may be only part of a message.
// Exceptions from Read pass through to the caller.
std::string ReadSome(FNetwork& socket) {
    char buf[256];
    const u32 n = socket.Read(buf, sizeof buf);
    return std::string(buf, n);
}

TEST(FNetworkTls, BothEndsHandshakeAndTransfer) {
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok);
    NetworkTlsTrustTestCa trust(pki / "ca.crt");
    SSL_CTX* context = CreateSslServerContextFromFiles((pki / "server.crt").c_str(), (pki / "server.key").c_str());
    ASSERT_NE(context, nullptr);
    FNetwork client, server;
    ConnectPair(client, server);
    std::string serverError;
    // Each side of a handshake waits for the other, so the accept needs its own thread. An
    // exception leaving that thread would end the process, so its text is kept and checked after
    // the join, which also makes the string safe to read without a lock.
    std::thread accepter([&] {
        try {
            server.SslAccept(context);
        } catch (const FX_NetworkError& e) {
            serverError = TlsErrorText(e);
        }
    });
    client.SslConnect("localhost");
    accepter.join();
    ASSERT_EQ(serverError, "");
    EXPECT_TRUE(client.IsTls());
    EXPECT_TRUE(server.IsTls());

    EXPECT_TRUE(client.Write("request", 7));
    EXPECT_EQ(ReadSome(server), "request");
    EXPECT_TRUE(server.Write("reply", 5));
    // Gathered pieces go through the session, one after the other.
    const SendPiece pieces[] = {{"HTTP/1.1 200 OK\r\n", 17}, {"", 0}, {"\r\nbody", 6}};
    // The empty piece must add nothing and must not stop the pieces after it: 17 + 0 + 6 = 23
    // bytes arrive.
    EXPECT_TRUE(client.WritePieces(pieces, 3));
    // The pieces may arrive in several reads, so the loop collects until all 23 bytes are there.
    std::string gathered;
    while (gathered.size() < 23) gathered += ReadSome(server);
    EXPECT_EQ(gathered, "HTTP/1.1 200 OK\r\n\r\nbody");
    // The session follows the socket when another object takes it over.
    FNetwork moved;
    // The "reply" was sent before the move and is still unread, so only the session taken over
    // from the client can decrypt it.
    moved.MoveFrom(client);
    EXPECT_EQ(ReadSome(moved), "reply");
    EXPECT_GT(moved.GetBytesReceived(), 5u);  // records, not payload

    // A peer that vanishes without a close alert: an error, not a close.
    server.Close();
    try {
        ReadSome(moved);
        ADD_FAILURE() << "no error";
    } catch (const FX_NetworkError& e) {
        EXPECT_EQ(TlsErrorText(e), "error while SSL-receiving");
        EXPECT_FALSE(e.IsClosedByPeer());
    }
    // A write into the dead connection throws like any failed write.
    EXPECT_THROW(
        {
            for (int i = 0; i < 64; i++) moved.Write(std::string(16384, 'x').data(), 16384);
        },
        FX_NetworkError);
    // Sessions hold their own reference to the context, so this gives up only the one the test got
    // when creating it.
    SSL_CTX_free(context);
    // OpenSSL's error queue belongs to the thread and outlives the failed calls. Entries left here
    // could be taken for errors of a later test.
    ERR_clear_error();
}

TEST(FNetworkTls, CloseAlertAndRefusedHandshakes) {
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok);
    NetworkTlsTrustTestCa trust(pki / "ca.crt");
    {
        // Our TLS connection as server, which ends with a close alert.
        SSL_CTX* context = CreateSslServerContextFromFiles((pki / "server.crt").c_str(), (pki / "server.key").c_str());
        ASSERT_NE(context, nullptr);
        tcptest::Listener listener;
        FNetwork client;
        client.ConnectIPv4(nettest::kLoopback, listener.port, 0, 0, false);
        CSslConnection server(CMyStream::kReadBuffer | CMyStream::kWriteBuffer);
        server.Attach(listener.Accept(), 0, 0, nullptr, 20000);
        std::thread accepter([&] {
            // The text is written before EndSsl, so the client must receive the whole line first
            // and see the close only on its next read.
            if (server.StartTls(false, context, false)) {
                server.Printf("from the server\n");
                server.EndSsl();
            }
        });
        client.SslConnect();  // checked against 127.0.0.1 in the certificate
        // Joining before the read is fine because the short line waits in the client's socket
        // buffer.
        accepter.join();
        EXPECT_EQ(ReadSome(client), "from the server\n");
        try {
            ReadSome(client);
            ADD_FAILURE() << "no close";
        } catch (const FX_NetworkError& e) {
            // A close alert has its own text, unlike the "error while SSL-receiving" of a
            // connection that just vanishes. Neither counts as closed by the peer.
            EXPECT_EQ(TlsErrorText(e), "SSL-closed while receiving");
            EXPECT_FALSE(e.IsClosedByPeer());
        }
        SSL_CTX_free(context);
    }
    {
        // This certificate is self-signed, not issued by the test CA that the guard made trusted,
        // so verification has to fail.
        Child server(tlstest::SServer(pki / "self.crt", pki / "self.key"));
        // The port comes from the child's own output, which also means the server is listening
        // before the client connects.
        const int port = server.PortAfter("ACCEPT ");
        ASSERT_GT(port, 0) << server.Output();
        FNetwork client;
        client.ConnectIPv4(nettest::kLoopback, static_cast<u16>(port), 0, 0, false);
        try {
            client.SslConnect("localhost");
            ADD_FAILURE() << "an untrusted server was accepted";
        } catch (const FX_NetworkError& e) {
            EXPECT_EQ(TlsErrorText(e), "error while SSL-connecting");
        }
        // A failed handshake must not leave the socket in TLS mode.
        EXPECT_FALSE(client.IsTls());
    }
    {
        // A client that sends half a record and hangs up; no context at all.
        SSL_CTX* context = CreateSslServerContextFromFiles((pki / "server.crt").c_str(), (pki / "server.key").c_str());
        ASSERT_NE(context, nullptr);
        FNetwork client, server;
        ConnectPair(client, server);
        // The record header announces 0x0200 = 512 bytes of handshake data, but only one follows.
        // The length 6 is passed explicitly because the data contains a zero byte.
        client.Write("\x16\x03\x01\x02\x00\x01", 6);
        client.Close();
        try {
            // No thread is needed here: the client's bytes and its hang-up are already on their
            // way, so the accept cannot wait for this thread.
            server.SslAccept(context);
            ADD_FAILURE() << "handshake with a vanished client";
        } catch (const FX_NetworkError& e) {
            EXPECT_EQ(TlsErrorText(e), "error while SSL-accepting");
        }
        EXPECT_FALSE(server.IsTls());
        // A null context is reported by the same exception type as a failed handshake.
        EXPECT_THROW(server.SslAccept(nullptr), FX_NetworkError);
        SSL_CTX_free(context);
    }
    ERR_clear_error();
}

}  // namespace
