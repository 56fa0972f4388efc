// STARTTLS of the receiver with a certificate of the store: EHLO offers it
// until it succeeded, commands a client sent behind STARTTLS before the
// handshake are not taken as if they had come protected, and a failed
// handshake ends the session.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "ReceiverTestSupport.h"
#include "support/CommandOutput.h"

namespace {

using smtptest::ReceiverConfig;
using smtptest::ReceiverTest;
using smtptest::Session;

class SmtpStartTls : public ReceiverTest {
protected:
    void PrepareSnapshot(ConfigSnapshot* snapshot) override {
        ReceiverTest::PrepareSnapshot(snapshot);
        std::filesystem::create_directories(dir + "/conf/certs");
        std::string out;
        if (RunCommandOutput("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=gw.example.test -keyout " +
                                 dir + "/conf/certs/mail.key -out " + dir + "/conf/certs/mail.crt 2>&1",
                             &out) != 0)
            return;
        snapshot->certificates = new CCertificateStore;
        snapshot->certificates->Load((dir + "/conf/").c_str());
    }
    // Installs the receiver's configuration; false when the store got no
    // server certificate.
    bool InstallWithCertificate() {
        InstallConfig(ReceiverConfig());
        ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
        const bool have = snapshot->certificates != nullptr && snapshot->certificates->Find(nullptr) != nullptr;
        ConfigSnapshot::ReleaseRef(snapshot);
        return have;
    }
};

// Reads one reply line over TLS.
std::string TlsLine(SSL* ssl) {
    std::string line;
    char c;
    while (SSL_read(ssl, &c, 1) == 1) {
        if (c == '\n') return line;
        if (c != '\r') line += c;
    }
    return "<closed>";
}

TEST_F(SmtpStartTls, CommandsSentBeforeTheHandshakeAreDropped) {
    if (!InstallWithCertificate()) GTEST_SKIP() << "openssl could not make a test certificate";
    Session s;
    EXPECT_EQ(s.Ask("EHLO client.example"), "250-gw.example.test|250-SIZE 52428800|250 STARTTLS");
    s.Send("STARTTLS\r\nMAIL FROM:<injected@evil.example>\r\n");
    EXPECT_EQ(s.ReadReply(), "220 Ready to start TLS");

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, s.fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string ehlo = "EHLO client.example\r\n";
    SSL_write(ssl, ehlo.data(), static_cast<int>(ehlo.size()));
    // The first reply is EHLO's: the injected MAIL FROM was not read.
    EXPECT_EQ(TlsLine(ssl), "250-gw.example.test");
    EXPECT_EQ(TlsLine(ssl), "250 SIZE 52428800") << "STARTTLS is not offered again";
    const std::string rest = "MAIL FROM:<a@origin.example>\r\nSTARTTLS\r\nQUIT\r\n";
    SSL_write(ssl, rest.data(), static_cast<int>(rest.size()));
    EXPECT_EQ(TlsLine(ssl), "250 OK - mail from <a@origin.example>");
    EXPECT_EQ(TlsLine(ssl), "501 Syntax Error");
    EXPECT_EQ(TlsLine(ssl), "221 closing connection");
    SSL_free(ssl);
    SSL_CTX_free(context);
    s.Finish();
}

TEST_F(SmtpStartTls, AFailedHandshakeEndsTheSession) {
    if (!InstallWithCertificate()) GTEST_SKIP() << "openssl could not make a test certificate";
    Session s;
    EXPECT_EQ(s.Ask("EHLO client.example"), "250-gw.example.test|250-SIZE 52428800|250 STARTTLS");
    EXPECT_EQ(s.Ask("STARTTLS"), "220 Ready to start TLS");
    // Plain text where the handshake belongs: no command is read in the
    // clear after it, the connection is closed.
    s.Send("NOOP\r\nNOOP\r\n");
    EXPECT_EQ(s.ReadReply(), "<closed>");
    s.Finish();
    EXPECT_NE(MailLog().find("STARTTLS: InitSSl failed"), std::string::npos) << MailLog();
}

}  // namespace
