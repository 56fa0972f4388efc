// The POP3 proxy end to end: python's poplib through the proxy against a
// private dovecot (clean mail byte-identical to a direct retrieval, an
// infected one with the part removed and the warning in, TOP scanned too,
// no password in the log), the login form and its refusals, and against a
// scripted server the keep-alive lines, a long line, an error answer, a
// retrieval that cannot be held and one that cannot be scanned.

#include <sys/stat.h>

#include <regex>

#include "MailProxyFixture.h"
#include "mailproxy/gateway/MailServerList.h"
#include "mailproxy/pop3/POP3gw.h"
#include "service/stats/ConnectionStats.h"

namespace {

namespace fs = std::filesystem;
using namespace mailproxytest;

using Dovecot = DovecotPeer;

std::string Pop3CleanMail() {
    const std::string longLine(20000, 'w');
    return "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: clean\r\n"
           "Message-ID: <c1@example.test>\r\n\r\nHello Bob,\r\n.a line that starts with a dot\r\n"
           "..and one with two\r\n" + longLine + "\r\nbye\r\n";
}

// A scripted server for one POP3 session after "user alice".
std::string Pop3Script(const std::string& retrieval) {
    return "send +OK ready\nexpect\nsend +OK user\nexpect\n" + retrieval + "expect\nsend +OK bye\nclose\n";
}

class POP3gwTest : public MailProxyTest {
protected:
    void SetUp() override {
        if (!HaveProgram("dovecot")) GTEST_SKIP() << "dovecot (dovecot-pop3d) is not installed";
        MailProxyTest::SetUp();
    }
    void TearDown() override {
        server.reset();
        MailProxyTest::TearDown();
    }

    // Serves the proxy in front of a scripted server that runs
    // Pop3Script(steps); keys are further lines of the proxy's section.
    void ServeScripted(const std::string& steps, const std::string& keys = "") {
        server = LinePeer(Pop3Script(steps));
        ASSERT_NE(server->port, 0);
        ServeBefore("POP3", server->port, keys);
    }

    // poplib through port with the user form; output lines.
    std::string PopClient(u16 to, const std::string& user, const std::string& out, bool top = false) {
        fs::create_directories(out);
        return vxtest::RunCapture(std::string(VxPython()) + " '" + Script("pop3_client.py") + "' " + std::to_string(to) +
                                  " '" + user + "' secret '" + out + "'" + (top ? " top" : "") + " 2>&1");
    }

    std::unique_ptr<Peer> server;
};

TEST_F(POP3gwTest, RetrievesCleanMailUnchangedAndInfectedMailScanned) {
    const std::string infected = mailtest::MultipartMail("infected", {{"eicar.com", enginetree::kEicar}});
    Dovecot dovecot({Pop3CleanMail(), infected});
    ASSERT_NE(dovecot.Pop3Port(), 0) << dovecot.peer->first;
    Serve("POP3", "ALLOWED_SERVERS 127.0.0.1:" + std::to_string(dovecot.Pop3Port()) + "\n");

    const std::string direct = PopClient(dovecot.Pop3Port(), "alice", dir + "/direct");
    ASSERT_NE(direct.find("DONE"), std::string::npos) << direct;
    const std::string proxied =
        PopClient(port, "alice#127.0.0.1:" + std::to_string(dovecot.Pop3Port()), dir + "/proxied", true);
    ASSERT_NE(proxied.find("DONE"), std::string::npos) << proxied << GwLog();

    // The clean mail: the same bytes as straight from the server, and the
    // status line the proxy's own with the size it sends.
    const std::string clean = mailtest::ReadFile(dir + "/proxied/retr_1.eml");
    EXPECT_EQ(clean, mailtest::ReadFile(dir + "/direct/retr_1.eml"));
    EXPECT_NE(clean.find("\r\n.a line that starts with a dot\r\n..and one with two\r\n"), std::string::npos);
    EXPECT_NE(proxied.find("RETR 1 +OK " + std::to_string(clean.size()) + " octets"), std::string::npos) << proxied;

    // The infected mail: the attachment gone, the warning in.
    const std::string scanned = mailtest::ReadFile(dir + "/proxied/retr_2.eml");
    const char kEicarBase64[] = "WDVPIVAlQEFQWzRc";
    EXPECT_NE(mailtest::ReadFile(dir + "/direct/retr_2.eml").find(kEicarBase64), std::string::npos);
    EXPECT_EQ(scanned.find(kEicarBase64), std::string::npos);
    const std::string parts = mailtest::PythonParts(dir + "/proxied/retr_2.eml");
    EXPECT_EQ(parts.find("part application/octet-stream eicar.com"), std::string::npos) << parts;
    EXPECT_NE(parts.find("ZORVEK Kestrane found a virus in your email"), std::string::npos) << parts;
    EXPECT_NE(parts.find("bad file: \"eicar.com\""), std::string::npos) << parts;
    EXPECT_NE(mailtest::PythonText(dir + "/proxied/retr_2.eml").find("Hello,"), std::string::npos);
    EXPECT_NE(MailLog().find("Virus:["), std::string::npos);

    // TOP is held and scanned like RETR: the infected one has lost the
    // part there too.
    const std::string top = mailtest::ReadFile(dir + "/proxied/top_2.eml");
    EXPECT_NE(top.find("Subject: infected"), std::string::npos) << top;
    EXPECT_EQ(top.find(kEicarBase64), std::string::npos);

    // No password in the log; the relayed lines are there.
    const std::string log = GwLog();
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_NE(log.find("to srv 'PASS ****'"), std::string::npos) << log;
    EXPECT_NE(log.find("POP3gw["), std::string::npos);
    EXPECT_NE(log.find("Thread started"), std::string::npos);
    EXPECT_NE(log.find("Thread exited"), std::string::npos);
    EXPECT_TRUE(WaitUntil([] { return ConnectionStats::Counters().pop3Active == 0; }));
}

TEST_F(POP3gwTest, LoginFormAndItsRefusals) {
    Dovecot dovecot({Pop3CleanMail()});
    ASSERT_NE(dovecot.Pop3Port(), 0) << dovecot.peer->first;
    const std::string server = "127.0.0.1:" + std::to_string(dovecot.Pop3Port());

    // Before the login: unknown commands, "quit" in any case without a
    // reply, a user without a server when none is configured.
    Serve("POP3", "ALLOWED_SERVERS mail.example.test\n");
    {
        LineClient c(port);
        EXPECT_EQ(c.Line(), "+OK ZORVEK Kestrane POP3-Proxy ready.");
        c.Send("CAPA");
        EXPECT_EQ(c.Line(), "-ERR Unknown command");
        c.Send("APOP alice 0123");
        EXPECT_EQ(c.Line(), "-ERR Unknown command");
        c.Send("QuIt");
        EXPECT_EQ(c.Line(), "<closed>");
    }
    struct Case {
        std::string keys;
        std::string user;
        std::string answer;
    } cases[] = {
        // No server anywhere.
        {"", "USER alice", "-ERR No target POP3 server."},
        // A loopback server that the list does not name.
        {"", "uSeR alice#" + server, "-ERR Can't connect to target server."},
        // A list that names other servers only.
        {"ALLOWED_SERVERS mail.example.test, 127.0.0.1:1\n", "user alice#" + server, "-ERR Target server not allowed."},
        // Listed (the port too): dovecot's answer to "user alice", its
        // greeting withheld.
        {"ALLOWED_SERVERS 127.0.0.1:1 " + server + "\n", "user \t alice#" + server, "+OK"},
        // A loopback address listed without a port opens POP3's own port
        // only, not the other ports of this host.
        {"ALLOWED_SERVERS 127.0.0.1\n", "user alice#" + server, "-ERR Can't connect to target server."},
        // Listed by a name that leads to loopback: the name's answer is
        // its owner's word, only the address itself opens this host.
        {"ALLOWED_SERVERS localhost:" + std::to_string(dovecot.Pop3Port()) + "\n",
         "user alice#localhost:" + std::to_string(dovecot.Pop3Port()), "-ERR Can't connect to target server."},
        // The configured server, whatever it is.
        {"POP3_SERVER 127.0.0.1\nPOP3_SERVER_PORT " + std::to_string(dovecot.Pop3Port()) + "\n", "user alice", "+OK"},
    };
    for (const Case& c : cases) {
        Serve("POP3", c.keys);
        LineClient client(port);
        EXPECT_EQ(client.Line(), "+OK ZORVEK Kestrane POP3-Proxy ready.");
        client.Send(c.user);
        EXPECT_EQ(client.Line().substr(0, c.answer.size()), c.answer) << c.user << " / " << c.keys;
        if (c.answer == "+OK") {
            client.Send("PASS secret");
            EXPECT_EQ(client.Line().substr(0, 3), "+OK");
            client.Send("QUIT");
            EXPECT_EQ(client.Line().substr(0, 3), "+OK");
        }
        EXPECT_EQ(client.Line(), "<closed>") << c.user;
    }
    EXPECT_NE(GwLog().find("POP3 target server not defined in username or default setting."), std::string::npos);
    // The refused loopback server, with the reason, in the mail log.
    EXPECT_NE(MailLog().find("proxy: server " + server +
                             " named by the client refused: access denied to private/local network"),
              std::string::npos)
        << MailLog();
    EXPECT_NE(MailLog().find("proxy: server localhost:" + std::to_string(dovecot.Pop3Port()) +
                             " named by the client refused: access denied to private/local network"),
              std::string::npos)
        << MailLog();
}

// Past the proxy's greeting, logged in as alice at a scripted server that
// answers "+OK user".
void LogIn(LineClient& c) {
    EXPECT_EQ(c.Line(), "+OK ZORVEK Kestrane POP3-Proxy ready.");
    c.Send("USER alice");
    EXPECT_EQ(c.Line(), "+OK user");
}

TEST_F(POP3gwTest, SlowMessageGetsKeepAliveLinesAndNoSecondStatus) {
    // timeoutprevention 0 gives 3 s: the message takes over 8 s, two lines
    // more than 3 whole seconds apart.
    ASSERT_NO_FATAL_FAILURE(ServeScripted(
        "send +OK 100 octets\nsend Subject: slow\nsleep 4.2\nsend \nsleep 4.2\nsend body\nsend .\n",
        "timeoutprevention 0\n"));
    LineClient c(port);
    LogIn(c);
    c.Send("RETR 1");
    EXPECT_EQ(c.Block(), "+OK\r\nX-to1:\r\nSubject: slow\r\n\r\nbody\r\n.\r\n");
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "+OK bye");
    EXPECT_EQ(c.Line(), "<closed>");
}

TEST_F(POP3gwTest, ErrorAnswersLongLinesAndNoTemporaryFile) {
    const std::string longLine(40000, 'x');
    mailtest::WriteFile(dir + "/long.txt", "+OK\r\nSubject: long\r\n\r\n.." + longLine + "\r\n.\r\n");
    ASSERT_NO_FATAL_FAILURE(ServeScripted("send -ERR no such message\nexpect\nsendfile " + dir +
                                          "/long.txt\nexpect\nsend +OK held\nsend Subject: lost\nsend .\n"
                                          "expect\nsend +OK 2 messages\n"
                                          "expect\nsend +OK\nsend Subject: unscanned\nsend \nsend text\nsend .\n"));
    LineClient c(port);
    LogIn(c);
    // An error answer is relayed and holds nothing.
    c.Send("RETR 9");
    EXPECT_EQ(c.Line(), "-ERR no such message");
    for (const auto& e : fs::directory_iterator(dir + "/tmp")) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    // A line far beyond the reader's buffer is streamed: its dot unstuffed
    // in the held message and stuffed again on the way out.
    c.Send("RETR 1");
    const std::string body = "Subject: long\r\n\r\n.." + longLine + "\r\n.\r\n";
    EXPECT_EQ(c.Block(), "+OK " + std::to_string(body.size() - 4) + " octets\r\n" + body);
    // Without a temporary directory the retrieval is refused; the session
    // goes on.
    fs::rename(dir + "/tmp", dir + "/tmp.away");
    mailtest::WriteFile(dir + "/tmp", "a file where the directory was");
    c.Send("RETR 2");
    EXPECT_EQ(c.Line(), "-ERR Proxy cannot hold the message now, try again later.");
    fs::remove(dir + "/tmp");
    fs::rename(dir + "/tmp.away", dir + "/tmp");
    c.Send("STAT");
    EXPECT_EQ(c.Line(), "+OK 2 messages");
    // A message that cannot be scanned (no engine) is not relayed.
    SetServiceScanner(nullptr);
    c.Send("RETR 3");
    EXPECT_EQ(c.Line(), "-ERR Proxy cannot scan the message now, try again later.");
    SetServiceScanner(&scanner);
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "+OK bye");
    EXPECT_NE(PeerLog().find("RETR 2\nSTAT\nRETR 3\nQUIT"), std::string::npos) << PeerLog();
}

// A retrieval of the mail "infected" (an EICAR attachment) as the scan
// left it: the status, the mail without EICAR and with the warning.
void ExpectScannedRetrieval(const std::string& got, const std::string& what) {
    const char kEicarBase64[] = "WDVPIVAlQEFQWzRc";
    EXPECT_EQ(got.rfind("+OK ", 0), 0u) << what << ": " << got.substr(0, 100);
    EXPECT_NE(got.find("Subject: infected"), std::string::npos) << what;
    EXPECT_EQ(got.find(kEicarBase64), std::string::npos) << what;
    EXPECT_NE(got.find("ZORVEK Kestrane found a virus in your email"), std::string::npos) << what;
}

TEST_F(POP3gwTest, PipelinedCommandsNeverCarryMailPastTheScan) {
    const std::string infected = mailtest::MultipartMail("infected", {{"eicar.com", enginetree::kEicar}});
    Dovecot dovecot({Pop3CleanMail(), infected});
    ASSERT_NE(dovecot.Pop3Port(), 0) << dovecot.peer->first;
    const std::string server = "127.0.0.1:" + std::to_string(dovecot.Pop3Port());
    Serve("POP3", "ALLOWED_SERVERS " + server + "\n");
    LineClient c(port);
    EXPECT_EQ(c.Line(), "+OK ZORVEK Kestrane POP3-Proxy ready.");
    // A line longer than the reader holds, before the login: answered, and
    // the session goes on.
    c.Send("USER " + std::string(20000, 'u'));
    EXPECT_EQ(c.Line(), "-ERR Line too long.");
    // The login form and the password in one write.
    c.SendRaw("USER alice#" + server + "\r\nPASS secret\r\n");
    EXPECT_EQ(c.Line().substr(0, 3), "+OK");
    EXPECT_EQ(c.Line().substr(0, 3), "+OK") << GwLog();
    // A command and RETR in one write: the retrieval is still held and
    // scanned, whatever the first command's answer looks like.
    for (const std::string before : {"NOOP", "STAT", "LIST", "UIDL", "LIST 1"}) {
        c.SendRaw(before + "\r\nRETR 2\r\n");
        const std::string answer = before == "LIST" || before == "UIDL" ? c.Block() : c.Line();
        EXPECT_EQ(answer.substr(0, 3), "+OK") << before;
        ExpectScannedRetrieval(c.Block(), before);
    }
    // A listing and QUIT in one write: the listing whole, then the answer
    // to QUIT.
    c.SendRaw("LIST\r\nQUIT\r\n");
    EXPECT_TRUE(std::regex_match(c.Block(), std::regex("\\+OK[^\r]*\r\n1 \\d+\r\n2 \\d+\r\n\\.\r\n")));
    EXPECT_EQ(c.Line().substr(0, 3), "+OK");
    EXPECT_EQ(c.Line(), "<closed>");
}

// A hostile server: a message behind a one-line answer (in the same write)
// would reach the client unscanned. What follows a finished answer is
// dropped, and the client's next command still gets its own answer.
TEST_F(POP3gwTest, ServerLinesNobodyAskedForNeverReachTheClient) {
    const std::string infected =
        "+OK\r\n" + DotStuffed(mailtest::MultipartMail("infected", {{"eicar.com", enginetree::kEicar}}));
    struct Case {
        const char* command;
        const char* answer;  // the one line the client sees
    } cases[] = {
        {"NOOP", "+OK"},
        {"STAT", "+OK 1 100"},
        {"LIST 1", "+OK 1 100"},
        {"DELE 1", "+OK deleted"},
        {"RETR 9", "-ERR no such message"},
        {"RETR 1", " +OK"},  // a status the proxy does not take as accepted
        {"UIDL 1", "+OK"},
    };
    std::string script;
    for (size_t i = 0; i < std::size(cases); i++) {
        const std::string file = dir + "/answer" + std::to_string(i) + ".txt";
        mailtest::WriteFile(file, std::string(cases[i].answer) + "\r\n" + infected);
        script += std::string(i > 0 ? "expect\n" : "") + "sendfile " + file + "\nexpect\nsend +OK next\n";
    }
    ASSERT_NO_FATAL_FAILURE(ServeScripted(script));
    LineClient c(port);
    LogIn(c);
    for (const Case& k : cases) {
        c.Send(k.command);
        EXPECT_EQ(c.Line(), k.answer) << k.command;
        c.Send("NOOP");
        EXPECT_EQ(c.Line(), "+OK next") << k.command;
    }
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "+OK bye");
    EXPECT_NE(GwLog().find("(dropped: no answer awaited)"), std::string::npos);
}

// Servers read a command word past leading blanks and in any case: the
// proxy reads it the same way, so a retrieval sent as " RETR 1" is held
// and scanned, and a listing sent as "\tLIST" or a bare "AUTH" (the
// server's mechanisms) reaches the client whole.
TEST_F(POP3gwTest, CommandsAreReadAsServersReadThem) {
    const std::string infected = DotStuffed(mailtest::MultipartMail("infected", {{"eicar.com", enginetree::kEicar}}));
    const char* const retrievals[] = {" RETR 1", "\tretr 1", "  TOP 1 10", "\vRETR 1"};
    std::string script;
    for (size_t i = 0; i < std::size(retrievals); i++) {
        const std::string file = dir + "/message" + std::to_string(i) + ".txt";
        mailtest::WriteFile(file, "+OK message follows\r\n" + infected);
        script += "sendfile " + file + "\nexpect\n";
    }
    script += "send +OK 2 messages\nsend 1 100\nsend 2 200\nsend .\nexpect\n"
              "send +OK mechanisms\nsend PLAIN\nsend .\n";
    ASSERT_NO_FATAL_FAILURE(ServeScripted(script));
    LineClient c(port);
    LogIn(c);
    for (const char* command : retrievals) {
        c.Send(command);
        ExpectScannedRetrieval(c.Block(), command);
    }
    c.Send("\tLIST");
    EXPECT_EQ(c.Block(), "+OK 2 messages\r\n1 100\r\n2 200\r\n.\r\n");
    c.Send("AUTH");
    EXPECT_EQ(c.Block(), "+OK mechanisms\r\nPLAIN\r\n.\r\n");
    c.Send(" QUIT");
    EXPECT_EQ(c.Line(), "+OK bye");
    EXPECT_EQ(c.Line(), "<closed>");
}

TEST_F(POP3gwTest, StlsRefusedAndNotOffered) {
    ASSERT_NO_FATAL_FAILURE(
        ServeScripted("send +OK capabilities\nsend TOP\nsend STLS\nsend pipelining\nsend X-PREVIEW 1\n"
                      "send SASL PLAIN\nsend USER\nsend .\n"));
    LineClient c(port);
    LogIn(c);
    // TLS with the server would carry the mail past the scan.
    c.Send("stls");
    EXPECT_EQ(c.Line(), "-ERR STLS not available through the proxy.");
    c.Send("CAPA");
    // Only what the proxy reads is offered (an extension it does not know goes).
    EXPECT_EQ(c.Block(), "+OK capabilities\r\nTOP\r\nSASL PLAIN\r\nUSER\r\n.\r\n");
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "+OK bye");
    EXPECT_EQ(PeerLog(), "user alice\nCAPA\nQUIT\n");
}

// Commands whose answers the proxy does not know (an extension's, a
// misspelt one, a long one) never reach the server: its own POP3 error.
TEST_F(POP3gwTest, CommandsItDoesNotKnowAreRefused) {
    ASSERT_NO_FATAL_FAILURE(ServeScripted("send +OK noop\n"));
    LineClient c(port);
    LogIn(c);
    for (const std::string& line : {std::string("URLFETCH imap://x"), std::string("XTND XMIT"), std::string(" last"),
                                    std::string("RETRX 1"), std::string("X-PREVIEW 1"), std::string(""),
                                    "XLONG " + std::string(20000, 'a')}) {
        c.Send(line);
        EXPECT_EQ(c.Line(), "-ERR Unknown command") << line.substr(0, 40);
    }
    c.Send("noop");
    EXPECT_EQ(c.Line(), "+OK noop");
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "+OK bye");
    EXPECT_EQ(PeerLog(), "user alice\nnoop\nQUIT\n");
}

// How ALLOWED_SERVERS names a server: an entry without a port names the
// host at any port, counted as naming the port only at the protocol's own.
TEST(POP3gwText, ServerLists) {
    using L = MailServerListing;
    struct Case {
        const char* list;
        const char* host;
        u16 port;
        L listing;
    } cases[] = {
        {"mail.example.test", "MAIL.example.test", 110, L::kPortListed},
        {"mail.example.test", "mail.example.test", 2525, L::kHostListed},
        {"a.test, mail.example.test:995", "mail.example.test", 995, L::kPortListed},
        {"mail.example.test:995", "mail.example.test", 110, L::kNotListed},
        {"mail.example.test.evil", "mail.example.test", 110, L::kNotListed},
        {"mail", "mail.example.test", 110, L::kNotListed},
        {"", "mail.example.test", 110, L::kNotListed},
        {"a,,b\tc", "c", 1, L::kHostListed},
        {"127.0.0.1 127.0.0.1:25", "127.0.0.1", 25, L::kPortListed},
        {"127.0.0.1", "127.0.0.1", 25, L::kHostListed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindMailServerListing(c.list, c.host, c.port, 110), c.listing) << c.list << " " << c.host << ":" << c.port;
}

// Where a server the client names may lead: only the configured server and
// an address literal listed with its port reach this host; any other listed
// server reaches the private networks, an unlisted one only public
// addresses.
TEST(POP3gwText, ServerScopes) {
    using L = MailServerListing;
    struct Case {
        bool configured;
        L listing;
        const char* host;
        TargetScope scope;
    } cases[] = {
        {true, L::kNotListed, "localhost", TargetScope::kAny},
        {false, L::kPortListed, "127.0.0.1", TargetScope::kAny},
        {false, L::kPortListed, "::1", TargetScope::kAny},
        {false, L::kPortListed, "[::ffff:127.0.0.1]", TargetScope::kAny},
        {false, L::kHostListed, "127.0.0.1", TargetScope::kNotGatewayLocal},
        {false, L::kPortListed, "localhost", TargetScope::kNotGatewayLocal},
        {false, L::kPortListed, "127.1", TargetScope::kNotGatewayLocal},
        {false, L::kPortListed, "2130706433", TargetScope::kNotGatewayLocal},
        {false, L::kPortListed, "0x7f.1", TargetScope::kNotGatewayLocal},
        {false, L::kNotListed, "127.0.0.1", TargetScope::kPublicOnly},
        {false, L::kNotListed, "mail.example.test", TargetScope::kPublicOnly},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MailServerScope(c.configured, c.listing, c.host), c.scope)
            << c.host << " " << static_cast<int>(c.listing);
}

}  // namespace
