// The transparent SMTP proxy end to end: swaks through the proxy to an
// aiosmtpd sink that offers STARTTLS (hidden; the infected message arrives
// scanned, a clean one unchanged), and against a scripted server the EHLO
// answer whose last line is hidden, a refused DATA, keep-alive lines while
// a slow client sends, dot-stuffing both ways and QUIT, a message that
// cannot be scanned; the address finder
// and the log masking on their own.

#include <cstring>

#include "MailProxyFixture.h"
#include "mailproxy/frame/MailSessionGW.h"
#include "mailproxy/tsmtp/MailAddressText.h"

namespace {

namespace fs = std::filesystem;
using namespace mailproxytest;

class SMTPgwTest : public MailProxyTest {
protected:
    // swaks through the proxy (or to another port); its transcript.
    std::string Swaks(const std::string& dataFile, const std::string& extra = "", u16 to = 0) {
        return vxtest::RunCapture("swaks --server 127.0.0.1 --port " + std::to_string(to != 0 ? to : port) +
                                  " --from alice@example.test --to bob@example.test --ehlo client.test"
                                  " --timeout 120 --data '" + dataFile + "' " + extra + " 2>&1");
    }
};

TEST_F(SMTPgwTest, SwaksThroughTheProxyStartTlsHiddenMessageScanned) {
    if (!HaveProgram("swaks")) GTEST_SKIP() << "swaks is not installed";
    if (!PythonHas("aiosmtpd")) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    // The sink offers STARTTLS with a certificate of its own.
    ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 -keyout '" + dir +
                      "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1")
                         .c_str()),
              0);
    fs::create_directories(dir + "/sink");
    Peer sink({VxPython(), Script("smtp_sink.py"), dir + "/sink", dir + "/cert.pem", dir + "/key.pem"});
    ASSERT_NE(sink.port, 0) << sink.first;
    // Straight to the sink, STARTTLS is offered.
    const std::string straight = vxtest::RunCapture("swaks --server 127.0.0.1 --port " + std::to_string(sink.port) +
                                                    " --quit-after EHLO --ehlo client.test 2>&1");
    ASSERT_NE(straight.find("250-STARTTLS"), std::string::npos) << straight;

    ServeBefore("SMTP", sink.port);
    const std::string clean = "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: clean\r\n\r\n"
                              "Hello,\r\n.a dotted line\r\nbye\r\n";
    mailtest::WriteFile(dir + "/clean.eml", clean);
    const std::string infected = mailtest::MultipartMail("infected", {{"eicar.com", enginetree::kEicar}});
    mailtest::WriteFile(dir + "/infected.eml", infected);

    // Straight to the sink for comparison: mail_1.
    ASSERT_NE(Swaks(dir + "/clean.eml", "", sink.port).find("<-  250 OK stored"), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir + "/sink/mail_1.eml"); }));

    const std::string first = Swaks(dir + "/clean.eml");
    EXPECT_EQ(first.find("STARTTLS"), std::string::npos) << first;
    EXPECT_NE(first.find("<-  250 OK stored"), std::string::npos) << first << GwLog();
    const std::string second = Swaks(dir + "/infected.eml");
    EXPECT_NE(second.find("<-  250 OK stored"), std::string::npos) << second;
    // A client that insists on TLS finds none.
    const std::string tls = Swaks(dir + "/clean.eml", "--tls");
    EXPECT_NE(tls.find("STARTTLS"), std::string::npos) << tls;  // swaks names what it missed
    EXPECT_EQ(tls.find("<-  250 OK stored"), std::string::npos) << tls;

    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir + "/sink/mail_3.eml"); }));
    EXPECT_FALSE(fs::exists(dir + "/sink/mail_4.eml"));
    // The clean message arrives as it does without the proxy (its dot
    // line too).
    EXPECT_NE(mailtest::ReadFile(dir + "/sink/mail_1.eml").find(clean), std::string::npos);
    EXPECT_EQ(mailtest::ReadFile(dir + "/sink/mail_2.eml"), mailtest::ReadFile(dir + "/sink/mail_1.eml"));
    EXPECT_EQ(mailtest::ReadFile(dir + "/sink/mail_2.env"), "from alice@example.test\nto bob@example.test\n");
    // The infected one without the attachment, with the warning.
    const std::string parts = mailtest::PythonParts(dir + "/sink/mail_3.eml");
    EXPECT_EQ(parts.find("part application/octet-stream eicar.com"), std::string::npos) << parts;
    EXPECT_NE(parts.find("ZORVEK Kestrane found a virus in your email"), std::string::npos) << parts;
    EXPECT_NE(MailLog().find("Virus:["), std::string::npos);
    EXPECT_NE(GwLog().find("SMTPgw["), std::string::npos);
}

TEST_F(SMTPgwTest, PipelinedEnvelopeAndMessageStillScanned) {
    if (!PythonHas("aiosmtpd")) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    fs::create_directories(dir + "/sink");
    Peer sink({VxPython(), Script("smtp_sink.py"), dir + "/sink"});
    ASSERT_NE(sink.port, 0) << sink.first;
    ServeBefore("SMTP", sink.port);
    const std::string infected = mailtest::MultipartMail("infected", {{"eicar.com", enginetree::kEicar}});
    LineClient c(port);
    EXPECT_EQ(c.Line().substr(0, 4), "220 ");
    c.Send("EHLO client.test");
    std::string line;
    while ((line = c.Line()).rfind("250-", 0) == 0) EXPECT_EQ(line.find("PIPELINING"), std::string::npos);
    EXPECT_EQ(line.substr(0, 4), "250 ");
    // BDAT would send the message to the server as it comes.
    c.Send("BDAT 10 LAST");
    EXPECT_EQ(c.Line(), "502 5.5.1 BDAT not available through the proxy");
    // The envelope, DATA and the message in one write (the message has no
    // line with a lone dot to stuff).
    c.SendRaw("MAIL FROM:<alice@example.test>\r\nRCPT TO:<bob@example.test>\r\nDATA\r\n" + infected + ".\r\n");
    EXPECT_EQ(c.Line().substr(0, 4), "250 ");
    EXPECT_EQ(c.Line().substr(0, 4), "250 ");
    EXPECT_EQ(c.Line().substr(0, 4), "354 ");
    EXPECT_EQ(c.Line(), "250 OK stored") << GwLog();
    c.Send("QUIT");
    EXPECT_EQ(c.Line().substr(0, 4), "221 ");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir + "/sink/mail_1.eml"); }));
    EXPECT_EQ(mailtest::ReadFile(dir + "/sink/mail_1.env"), "from alice@example.test\nto bob@example.test\n");
    const std::string parts = mailtest::PythonParts(dir + "/sink/mail_1.eml");
    EXPECT_NE(parts.find("Subject: infected"), std::string::npos) << parts;
    EXPECT_EQ(parts.find("part application/octet-stream eicar.com"), std::string::npos) << parts;
    EXPECT_NE(parts.find("ZORVEK Kestrane found a virus in your email"), std::string::npos) << parts;
}

// Commands whose answers the proxy does not know (BURL, TURN, ATRN, an
// extension's, a long one) never reach the server: SMTP's 502.
TEST_F(SMTPgwTest, CommandsItDoesNotKnowAreRefused) {
    auto peer = LinePeer("send 220 mailhost ESMTP\nexpect\nsend 250 noop\nexpect\nsend 221 bye\nclose\n");
    ASSERT_NE(peer->port, 0);
    ServeBefore("SMTP", peer->port);
    LineClient c(port);
    EXPECT_EQ(c.Line(), "220 mailhost ESMTP");
    for (const std::string& line : {std::string("BURL imap://alice@example.test/INBOX;UID=1 LAST"), std::string("TURN"),
                                    std::string("ATRN example.test"), std::string(" xexch50 1 2"), std::string("MAILX"),
                                    "XLONG " + std::string(20000, 'a')}) {
        c.Send(line);
        EXPECT_EQ(c.Line(), "502 5.5.1 Command not available through the proxy") << line.substr(0, 40);
    }
    c.Send("NOOP");
    EXPECT_EQ(c.Line(), "250 noop");
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "221 bye");
    EXPECT_EQ(PeerLog(), "NOOP\nQUIT\n");
}

TEST_F(SMTPgwTest, EhloDataKeepAliveAndQuitAgainstAScriptedServer) {
    auto peer = LinePeer(
        "send 220 mailhost ESMTP\n"
        "expect\nsend 250-mailhost\nsend 250-STARTTLS\nsend 250-SIZE 1000000\nsend 250-CHUNKING\n"
        "send 250-BURL imap\nsend 250-X-UNKNOWN\nsend 250-AUTH=LOGIN\nsend 250-PIPELINING\nsend 250 BINARYMIME\n"
        "expect\nsend 250 sender ok\nexpect\nsend 250 rcpt ok\n"
        "expect\nsend 554 no data for you\n"
        "expect\nsend 250 reset\n"
        "expect\nsend 250 sender ok\nexpect\nsend 250 rcpt ok\n"
        "expect\nsend 354 go ahead\nuntil .\nsend 250 queued\n"
        "expect\nsend 221 bye\nsend 999 never relayed\nclose\n");
    ASSERT_NE(peer->port, 0);
    ServeBefore("SMTP", peer->port, "timeoutprevention 1\n");
    LineClient c(port);
    EXPECT_EQ(c.Line(), "220 mailhost ESMTP");
    // The offers that would pass by the scan are gone, the last line too.
    c.Send("EHLO client.test");
    EXPECT_EQ(c.Line(), "250-mailhost");
    EXPECT_EQ(c.Line(), "250-SIZE 1000000");
    EXPECT_EQ(c.Line(), "250 AUTH=LOGIN");
    c.Send("MAIL FROM:<alice@example.test> SIZE=1000");
    EXPECT_EQ(c.Line(), "250 sender ok");
    c.Send("RCPT TO:<bob@example.test>");
    EXPECT_EQ(c.Line(), "250 rcpt ok");
    // A refused DATA is relayed, nothing is held.
    c.Send("DATA");
    EXPECT_EQ(c.Line(), "554 no data for you");
    for (const auto& e : fs::directory_iterator(dir + "/tmp")) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    // STARTTLS asked for anyway is answered by the proxy.
    c.Send("STARTTLS");
    EXPECT_EQ(c.Line(), "454 4.7.0 TLS not available");
    c.Send("RSET");
    EXPECT_EQ(c.Line(), "250 reset");
    c.Send("MAIL FROM:<alice@example.test>");
    EXPECT_EQ(c.Line(), "250 sender ok");
    c.Send("RCPT TO:<bob@example.test>");
    EXPECT_EQ(c.Line(), "250 rcpt ok");
    c.Send("DATA");
    EXPECT_EQ(c.Line(), "354 go ahead");
    // A slow client: the interval (3 s at least) passes twice while the
    // message is held, each time between two of its lines.
    c.Send("Subject: slow");
    std::this_thread::sleep_for(std::chrono::milliseconds(4200));
    c.Send("");
    std::this_thread::sleep_for(std::chrono::milliseconds(4200));
    c.Send("..two dots");
    c.Send(".");
    EXPECT_EQ(c.Line(), "250 queued");
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "221 bye");
    EXPECT_EQ(c.Line(), "<closed>");
    EXPECT_EQ(PeerLog(),
              "EHLO client.test\nMAIL FROM:<alice@example.test> SIZE=1000\nRCPT TO:<bob@example.test>\nDATA\nRSET\n"
              "MAIL FROM:<alice@example.test>\nRCPT TO:<bob@example.test>\nDATA\nX-to1:\nX-to2:\nSubject: slow\n\n"
              "..two dots\n.\nQUIT\n");
}

TEST_F(SMTPgwTest, MessageThatCannotBeScannedNeverReachesTheServer) {
    auto peer = LinePeer("send 220 mailhost ESMTP\nexpect\nsend 354 go ahead\nuntil .\nsend 250 queued\n");
    ASSERT_NE(peer->port, 0);
    ServeBefore("SMTP", peer->port);
    SetServiceScanner(nullptr);
    LineClient c(port);
    EXPECT_EQ(c.Line(), "220 mailhost ESMTP");
    c.Send("DATA");
    EXPECT_EQ(c.Line(), "354 go ahead");
    c.Send("Subject: unscanned");
    c.Send("");
    c.Send("text");
    c.Send(".");
    // The client keeps its message; the server, cut off, drops the half.
    EXPECT_EQ(c.Line(), "451 4.3.0 Proxy cannot scan the message now, try again later");
    EXPECT_EQ(c.Line(), "<closed>");
    SetServiceScanner(&scanner);
    EXPECT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; }));
    EXPECT_EQ(PeerLog(), "DATA\n");
}

TEST_F(SMTPgwTest, BareCrOrLfInDataOrCommandsNeverSmugglesASecondMail) {
    // A server that ended lines at a lone CR or LF would take the end of
    // the data inside what the proxy scanned as one message, and the
    // commands behind it as a second, unscanned mail. The scripted server
    // reads lines at LF and logs each: nothing after DATA may reach it.
    auto peer = LinePeer("send 220 mailhost ESMTP\nexpect\nsend 354 go ahead\nuntil .\nsend 250 queued\n"
                         "expect\nsend 250 ok\nexpect\nsend 250 ok\nexpect\nsend 354 go ahead\nuntil .\n"
                         "send 250 queued\n");
    ASSERT_NE(peer->port, 0);
    ServeBefore("SMTP", peer->port);
    const std::string second = "MAIL FROM:<x@origin.test>\r\nRCPT TO:<bob@dest.test>\r\nDATA\r\n" +
                               mailtest::MultipartMail("smuggled", {{"eicar.com", enginetree::kEicar}});
    const auto crOnly = [](std::string text) {
        for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at + 1, 1), ++at;
        return text;
    };
    const auto lfOnly = [](std::string text) {
        for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
        return text;
    };
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"CR . CR LF", "Subject: a\r\n\r\nhello\r.\r\n" + second + ".\r\n"},
        {"CR . CR", "Subject: a\r\n\r\nhello\r.\r" + crOnly(second) + "\r\n.\r\n"},
        {"LF . LF", "Subject: a\r\n\r\nhello\n.\n" + lfOnly(second) + "\r\n.\r\n"},
        {"CR LF . LF", "Subject: a\r\n\r\nhello\r\n.\n" + second + ".\r\n"},
        {"lone CR in a header", "Subject: a\rX: b\r\n\r\nhello\r\n.\r\n"},
    };
    for (const auto& t : cases) {
        LineClient c(port);
        EXPECT_EQ(c.Line(), "220 mailhost ESMTP");
        c.Send("DATA");
        EXPECT_EQ(c.Line(), "354 go ahead") << t.name;
        c.SendRaw(t.data);
        EXPECT_EQ(c.Line(), "554 5.6.11 Bare CR or LF in message data not allowed") << t.name;
        EXPECT_EQ(c.Line(), "<closed>") << t.name;
    }
    // A lone CR inside a command: the server could read a DATA the proxy
    // never saw, and take the message as commands.
    LineClient c(port);
    EXPECT_EQ(c.Line(), "220 mailhost ESMTP");
    c.SendRaw("NOOP\rDATA\r\n");
    EXPECT_EQ(c.Line(), "500 5.5.2 Bare CR in command line not allowed");
    c.Send("DATA");
    EXPECT_EQ(c.Line(), "354 go ahead");
    c.Send("Subject: clean");
    c.Send("");
    c.Send("text");
    c.Send(".");
    EXPECT_EQ(c.Line(), "250 queued") << GwLog();
    EXPECT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() <= 1; }));
    EXPECT_EQ(PeerLog(), "DATA\nDATA\nDATA\nDATA\nDATA\nDATA\nSubject: clean\n\ntext\n.\n");
}

TEST_F(SMTPgwTest, MessageDataTheProxyDidNotArmNeverPassesUnscanned) {
    // A server that reads " DATA" as DATA (as Postfix does) gets it as DATA
    // and the message is scanned; a server that answers 354 to any other
    // command ends the session before the client sends a line of data.
    auto peer = LinePeer("send 220 mailhost ESMTP\nexpect\nsend 354 go ahead\nuntil .\nsend 250 queued\n");
    ASSERT_NE(peer->port, 0);
    ServeBefore("SMTP", peer->port);
    {
        LineClient c(port);
        EXPECT_EQ(c.Line(), "220 mailhost ESMTP");
        c.Send(" \tdata");
        EXPECT_EQ(c.Line(), "354 go ahead");
        c.SendRaw(mailtest::MultipartMail("leading blank", {{"eicar.com", enginetree::kEicar}}) + ".\r\n");
        EXPECT_EQ(c.Line(), "250 queued") << GwLog();
    }
    EXPECT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; }));
    const std::string first = PeerLog();
    EXPECT_EQ(first.rfind("data\n", 0), 0u) << first;
    EXPECT_EQ(first.find("EICAR-STANDARD"), std::string::npos) << first;
    EXPECT_NE(first.find("found a virus in your email"), std::string::npos) << first;

    LineClient c(port);
    EXPECT_EQ(c.Line(), "220 mailhost ESMTP");
    c.Send("NOOP");
    EXPECT_EQ(c.Line(), "421 4.3.0 Server began message data outside DATA, closing");
    EXPECT_EQ(c.Line(), "<closed>");
    EXPECT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; }));
    EXPECT_EQ(PeerLog().substr(first.size()), "NOOP\n");
}

TEST(SMTPgwText, AddressesInCommandArguments) {
    struct Case {
        const char* argument;
        const char* address;  // null: none
    } cases[] = {
        {"<alice@example.test> SIZE=1000", "alice@example.test"},
        {"<>", ""},
        {"Alice <alice@example.test>", "alice@example.test"},
        {"<<alice@example.test>>", "alice@example.test"},
        {" alice@example.test BODY=8BITMIME", "alice@example.test"},
        {"<\"a b\"@example.test>", "\"a b\"@example.test"},
        {"<a\"b@example.test>", nullptr},
        {"<alice@exa\"mple.test>", nullptr},
        {"<alice@example.test", nullptr},
        {"<postmaster>", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        char text[128];
        strcpy(text, c.argument);
        const char* got = ExtractMailAddress(text);
        if (c.address == nullptr) {
            EXPECT_EQ(got, nullptr) << c.argument;
        } else {
            ASSERT_NE(got, nullptr) << c.argument;
            EXPECT_STREQ(got, c.address) << c.argument;
        }
    }
}

TEST(SMTPgwText, SecretsMaskedInTheLog) {
    struct Case {
        const char* line;
        const char* logged;
    } cases[] = {
        {"PASS secret", "PASS ****"},
        {"pass secret words", "pass ****"},
        {"AUTHINFO PASS secret", "AUTHINFO PASS ****"},
        {"AUTH PLAIN AGFsaWNlAHNlY3JldA==", "AUTH PLAIN ****"},
        {"AUTH LOGIN", "AUTH LOGIN"},
        {"a1 LOGIN alice secret", "a1 LOGIN ****"},
        {"a2 AUTHENTICATE PLAIN AGFsaWNl", "a2 AUTHENTICATE PLAIN ****"},
        {"USER alice", "USER alice"},
        {"a3 FETCH 1 BODY[]", "a3 FETCH 1 BODY[]"},
        {"PASSWORD", "PASSWORD"},
    };
    for (const Case& c : cases) {
        FString_G out;
        MaskSecretLine(c.line, out);
        EXPECT_STREQ(out.CStr(), c.logged) << c.line;
    }
}

}  // namespace
