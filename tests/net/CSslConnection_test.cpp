// CSslConnection against openssl s_server and s_client on 127.0.0.1, and
// the trace line of a protocol message.

#include "net/tls/CSslConnection.h"

#include <arpa/inet.h>
#include <openssl/err.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/tls/SslContexts.h"
#include "net/tls/SslLibrary.h"
#include "net/tls/SslTrace.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "tests/net/TcpTestPeer.h"
#include "tests/net/TlsTestPeers.h"

using tlstest::Child;
using tlstest::Pki;

namespace {

// With a write buffer, printed text waits until Flush or the end of the session sends it; the
// tests below use both ways.
constexpr u32 kBuffers = CMyStream::kReadBuffer | CMyStream::kWriteBuffer;

// Trusted certificates of the client contexts: the test CA only, so that a
// certificate it did not sign fails.
struct SslConnectionTrustTestCa {
    explicit SslConnectionTrustTestCa(const std::string& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~SslConnectionTrustTestCa() { unsetenv("SSL_CERT_FILE"); }
};

std::string SslAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

// A connection that collects the handshake message names of its trace.
class TracedConnection : public CSslConnection {
public:
    TracedConnection() : CSslConnection(kBuffers) {}
    // The message data belongs to the caller, so the line is formatted during the call and kept as
    // a string. The handshake in StartTls drives this; the test reads the lines afterwards.
    void OnSslMessage(int direction, int version, int type, const void* data, u32 length) override {
        char line[512];
        lines.push_back(FormatSslMessage(this, line, sizeof line, direction, version, type, data, length));
    }
    std::vector<std::string> lines;
};

// Runs a complete client session: connect in plain text, set the expected name, handshake,
// exchange a line each way, end TLS.
TEST(CSslConnection, ClientTalksToOpenSslServerAndVerifiesIt) {
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok);
    InitSslLibrary();
    SslConnectionTrustTestCa trust(pki / "ca.crt");
    Child server(tlstest::SServer(pki / "server.crt", pki / "server.key"));
    // The server reports the port it listens on after "ACCEPT ". Waiting for that text also makes
    // sure it is listening before the connect; 0 or less means it did not start.
    const int port = server.PortAfter("ACCEPT ");
    ASSERT_GT(port, 0) << server.Output();

    TracedConnection conn;
    ASSERT_TRUE(conn.Connect(SslAddress(port).c_str(), 0, nullptr));
    // The check takes effect during the handshake, so it must be set before StartTls.
    conn.SetPeerCheck("localhost", true);
    // The first argument selects the client role, for which a null context is accepted.
    ASSERT_TRUE(conn.StartTls(true, nullptr, true));
    EXPECT_TRUE(conn.IsTlsActive());
    char subject[256];
    EXPECT_STREQ(GetPeerCertificateSubject(&conn, subject, sizeof subject), "/CN=localhost");
    bool sawClientHello = false;
    // The direction is the first word of a trace line, so this finds a ClientHello that we sent
    // and not one that was received.
    for (const std::string& line : conn.lines)
        if (line.rfind("write, ", 0) == 0 && line.find("Handshake, ClientHello") != std::string::npos) sawClientHello = true;
    EXPECT_TRUE(sawClientHello);

    // Both directions through the session.
    conn.Printf("hello over tls\n");
    // Without the flush the text could stay in the write buffer while WaitFor waits for it.
    conn.Flush();
    EXPECT_TRUE(server.WaitFor("hello over tls")) << server.Output();
    server.Send("answer from server\n");
    char line[128];
    ASSERT_GT(conn.ReadLine(line, true, false, sizeof line), 0);
    // ReadLine removes the line end, so the text compares without it.
    EXPECT_STREQ(line, "answer from server");
    conn.EndSsl();
    EXPECT_FALSE(conn.IsTlsActive());
}

// Covers the two reasons to refuse, an unknown signer and a wrong name, and two cases that must be
// accepted.
TEST(CSslConnection, ClientRefusesAnUntrustedOrMisnamedServer) {
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok);
    SslConnectionTrustTestCa trust(pki / "ca.crt");
    // With a null name the certificate is compared with the address connected to, 127.0.0.1. The
    // last row repeats the self-signed certificate of the first with the check off, so the verify
    // flag alone makes the difference.
    struct Case {
        const char* what;
        std::string cert, key;
        const char* name;
        bool verify;
        bool ok;
    } cases[] = {
        {"self-signed, verified", pki / "self.crt", pki / "self.key", "localhost", true, false},
        {"wrong host name", pki / "server.crt", pki / "server.key", "other.example", true, false},
        {"address in the certificate", pki / "server.crt", pki / "server.key", nullptr, true, true},
        {"self-signed, check off", pki / "self.crt", pki / "self.key", "localhost", false, true},
    };
    for (const Case& c : cases) {
        // Each case gets a server of its own, since the certificate is chosen when it starts.
        Child server(tlstest::SServer(c.cert, c.key));
        const int port = server.PortAfter("ACCEPT ");
        ASSERT_GT(port, 0) << c.what << ": " << server.Output();
        CSslConnection conn(kBuffers);
        ASSERT_TRUE(conn.Connect(SslAddress(port).c_str(), 0, nullptr)) << c.what;
        conn.SetPeerCheck(c.name, c.verify);
        EXPECT_EQ(conn.StartTls(true, nullptr, false), c.ok) << c.what;
        EXPECT_EQ(conn.IsTlsActive(), c.ok) << c.what;
        if (!c.ok) {
            // Starting from a null pointer and size 0, FormatSslError supplies the text itself and
            // the caller frees it.
            char* text = nullptr;
            EXPECT_NE(FormatSslError(&text, 0), 0u) << c.what;
            EXPECT_NE(std::string(text), "") << c.what;
            free(text);
        }
        // The OpenSSL error queue belongs to the thread; an entry left here would be reported as
        // the error of the next case.
        ERR_clear_error();
    }
}

// The roles are swapped: the test accepts the connection and answers the handshake with its own
// certificate.
TEST(CSslConnection, ServerAnswersOpenSslClient) {
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok);
    SSL_CTX* context = CreateSslServerContextFromFiles((pki / "server.crt").c_str(), (pki / "server.key").c_str());
    ASSERT_NE(context, nullptr);
    tcptest::Listener listener;
    ASSERT_GE(listener.fd, 0);
    // With -verify_return_error the client gives up on a certificate it can't verify, so the
    // exchange below also proves that name and signer were accepted.
    Child client({"openssl", "s_client", "-connect", SslAddress(listener.port), "-CAfile", pki / "ca.crt",
                  "-verify_return_error", "-servername", "localhost", "-verify_hostname", "localhost"});
    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    CSslConnection conn(kBuffers);
    // Attach takes over an accepted socket where the client tests use Connect; the peer address is
    // in network byte order.
    conn.Attach(fd, htonl(INADDR_LOOPBACK), 0, nullptr, 20000);
    ASSERT_TRUE(conn.StartTls(false, context, false)) << client.Output();
    client.Send("ping from client\n");
    char line[128];
    ASSERT_GT(conn.ReadLine(line, true, false, sizeof line), 0);
    EXPECT_STREQ(line, "ping from client");
    conn.Printf("pong from server\n");
    // There is no Flush after the Printf: ending the session has to send the buffered line before
    // the connection closes.
    conn.EndSsl();
    conn.Close();
    EXPECT_TRUE(client.WaitFor("pong from server")) << client.Output();
    EXPECT_NE(client.Output().find("Verify return code: 0 (ok)"), std::string::npos) << client.Output();
    // The context belongs to the test and is freed once the connection has finished with it.
    SSL_CTX_free(context);
}

TEST(CSslConnection, PeerClosingDuringHandshakeGivesFalse) {
    const Pki& pki = Pki::Get();
    ASSERT_TRUE(pki.ok);
    SslConnectionTrustTestCa trust(pki / "ca.crt");
    SSL_CTX* context = CreateSslServerContextFromFiles((pki / "server.crt").c_str(), (pki / "server.key").c_str());
    ASSERT_NE(context, nullptr);
    // The TLS role doesn't depend on who opened the TCP connection: conn connects in both rounds,
    // and plays the TLS client in the first and the TLS server in the second.
    for (bool client : {true, false}) {
        tcptest::Listener listener;
        CSslConnection conn(kBuffers);
        ASSERT_TRUE(conn.Connect(SslAddress(listener.port).c_str(), 0, nullptr));
        int peer = listener.Accept();
        ASSERT_GE(peer, 0);
        // StartTls blocks until the peer acts, so the peer needs a thread. It uses variables of
        // this round by reference and is joined before they end.
        std::thread closer([&] {
            // A server that reads the hello and hangs up; a client that
            // sends half a record and hangs up.
            if (client) {
                char buf[64];
                (void)!recv(peer, buf, sizeof buf, 0);
            } else {
                // The length is given because the fifth byte is zero and would end the string
                // after four. The header announces a handshake record of 0x0200 = 512 bytes, of
                // which one arrives before the close.
                tcptest::SendText(peer, std::string("\x16\x03\x01\x02\x00\x01", 6));
            }
            close(peer);
        });
        EXPECT_FALSE(client ? conn.StartTls(true, nullptr, false) : conn.StartTls(false, context, false));
        closer.join();
        EXPECT_FALSE(conn.IsTlsActive());
        // After a failed handshake no session object is left; closing the socket remains a step of
        // its own.
        EXPECT_EQ(conn.GetSsl(), nullptr);
        conn.Close();
        EXPECT_FALSE(conn.IsOpen());
        ERR_clear_error();
    }
    // The server role needs a context.
    CSslConnection conn(kBuffers);
    EXPECT_FALSE(conn.StartTls(false, nullptr, false));
    SSL_CTX_free(context);
}

TEST(SslTrace, FormatsMessagesOfEachKind) {
    char line[256];
    // Level 2 is fatal and 48 is unknown_ca. In the dump 48 is hex 30, the printable character 0,
    // while 2 is shown as a dot.
    const u8 alert[] = {2, 48};
    EXPECT_STREQ(FormatSslMessage(nullptr, line, sizeof line, 0, 0x0301, 21, alert, 2),
                 "read , TLS 1.0, Alert, fatal, unknown_ca, len:2,  02 30  .0");
    // The first byte makes this a ClientHello. The length counts ten bytes, but the hex column
    // stops after eight.
    const u8 hello[] = {1, 0, 0, 5, 'A', 'b', ' ', '~', 0x7f, 9};
    EXPECT_STREQ(FormatSslMessage(nullptr, line, sizeof line, 1, 0x0303, 22, hello, sizeof hello),
                 "write, TLS 1.2, Handshake, ClientHello, , len:10,  01 00 00 05 41 62 20 7E  ....Ab ~..");
    // In SSL 2.0 the first byte is the message type, here an error, and the next two hold the
    // error code, 0 * 256 + 2.
    const u8 ssl2Error[] = {0, 0, 2};
    EXPECT_STREQ(FormatSslMessage(nullptr, line, sizeof line, 0, 2, 0, ssl2Error, 3),
                 "read , SSL 2.0, , ERROR:, NO-CERTIFICATE-ERROR, len:3,  00 00 02  ...");
    // A length of 1 cuts off the description of the alert, so question marks appear instead of a
    // read past the data.
    EXPECT_STREQ(FormatSslMessage(nullptr, line, sizeof line, 0, 0x0300, 21, alert, 1),
                 "read , SSL 3.0, Alert, ???, , len:1,  02  .");
    EXPECT_STREQ(FormatSslMessage(nullptr, line, sizeof line, 0, 0x7777, 22, nullptr, 0), "read , ???, , , , len:0");
    // The line stays within the buffer less 5 bytes.
    char small[20];
    FormatSslMessage(nullptr, small, sizeof small, 0, 0x0301, 21, alert, 2);
    // 14 characters and the terminator make 15 bytes, which is 20 less 5.
    EXPECT_EQ(std::string(small), "read , TLS 1.0");
}

TEST(SslLibrary, ErrorTextsAndCounting) {
    ERR_clear_error();
    char* text = nullptr;
    EXPECT_EQ(FormatSslError(&text, 0), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(LastSslError(), 0u);
    // An empty stream holds no certificate, so creating the context fails and leaves an entry in
    // the error queue for the next call to format.
    CMyStreamStaticBuffer empty("", 0);
    EXPECT_EQ(CreateSslServerContext(&empty, &empty), nullptr);
    EXPECT_NE(FormatSslError(&text, 0), 0u);
    EXPECT_NE(std::string(text), "");
    free(text);
    ERR_clear_error();
    const i32 first = InitSslLibrary();
    // Other tests in the process may have initialised the library before, so the count has a lower
    // bound and no exact value. The cleanup below balances this one call.
    EXPECT_GE(first, 1);
    CleanupSslLibrary();
}

}  // namespace
