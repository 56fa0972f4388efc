// The IMAP proxy end to end: the listener "IMAP" and its sessions between
// python's imaplib (or a line client) and a private dovecot on 127.0.0.1
// whose mailbox holds a clean mail, a mail with EICAR attached and a mail
// with a clean attachment.

#include <sys/stat.h>

#include <array>
#include <regex>
#include <sstream>

#include "MailProxyFixture.h"
#include "core/text/UuEncode.h"
#include "mailproxy/imap/IMAPgw.h"

namespace {

using namespace mailproxytest;
using mailtest::ReadFile;
using mailtest::WriteFile;

const char kUser[] = "alice";
const char kPassword[] = "s3cret pass\"word";

std::string CleanMail() {
    return "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: clean\r\n"
           "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <c1@example.test>\r\n\r\n"
           "Hello Bob,\r\n.a line with a dot\r\n\r\nbye\r\n";
}

// The IMAP listener of the test, on a fresh port.
class ImapServeTest : public MailProxyTest {
protected:
    void TearDown() override {
        server.reset();
        if (handler != nullptr) {
            Configure("", "", SVC_HTTP);
            g_listenIMAP.Update();
        }
        MailProxyTest::TearDown();
    }

    // Serves the IMAP proxy on a fresh port for the scripted servers on
    // 127.0.0.1:peerPort and the listed further servers (a loopback server
    // opens only when listed with its port); keys are further lines of its
    // section.
    void ServeImap(const std::string& keys = "",
                   const std::string& scan = "<virusfilter>\nenable yes\ninsertwarning yes\n</virusfilter>\n") {
        peerPort = nettest::UnusedPort();
        Serve("IMAP", "ALLOWED_SERVERS 127.0.0.1:" + std::to_string(peerPort) + listedServers + "\n" + keys, scan);
    }

    // A scripted server on the listed peerPort (the one before it ended).
    std::unique_ptr<Peer> ListedPeer(const std::string& steps) {
        server.reset();
        return LinePeer(steps, "127.0.0.1", peerPort);
    }

    // Past the proxy's greeting, logs in as alice at a scripted server.
    void LoginAt(LineClient& c, u16 server, const std::string& password) {
        c.Line();
        c.Send("l1 LOGIN alice#127.0.0.1:" + std::to_string(server) + " " + password);
    }

    // Past the proxy's greeting, logs in with password at a scripted server
    // that follows steps (line_peer.py's script); the login's answer is
    // left to read.
    void LoginAtScripted(LineClient& c, const std::string& steps, const std::string& password = "pw") {
        server = ListedPeer(steps);
        ASSERT_NE(server->port, 0);
        LoginAt(c, server->port, password);
    }

    // A scripted server that greets, accepts the login and, after the
    // steps first, sends answer to the next command, then follows the
    // steps then. The client is logged in to it through the proxy with
    // password and has read the login's "l1 OK in".
    void LoginBeforeAnswer(LineClient& c, const std::string& answer, const std::string& then,
                           const std::string& password = "pw", const std::string& first = "") {
        WriteFile(dir + "/answer.bin", answer);
        ASSERT_NO_FATAL_FAILURE(LoginAtScripted(
            c, "send * OK scripted\nexpect\nsend l1 OK in\nexpect\n" + first + "sendfile " + dir + "/answer.bin\n" + then,
            password));
        ASSERT_EQ(c.Line(), "l1 OK in");
    }

    // A literal as the client reads it: the next line must match
    // announcement (its first group the size), then the literal's lines up
    // to the line after that goes on behind it. The literal's bytes, as
    // many as announced; "" when the announcement did not come.
    std::string ReadLiteral(LineClient& c, const std::string& announcement, const std::string& after) {
        const std::string announced = c.Line();
        std::smatch size;
        if (!std::regex_match(announced, size, std::regex(announcement))) {
            ADD_FAILURE() << "announced: " << announced;
            return "";
        }
        std::string body;
        std::string line;
        while ((line = c.Line()) != after && line[0] != '<') body += line + "\r\n";
        EXPECT_EQ(line, after);
        EXPECT_EQ(body.size(), std::stoul(size[1])) << body;
        return body;
    }

    std::unique_ptr<Peer> server;
    u16 peerPort = 0;
    // Further ALLOWED_SERVERS entries (" host:port" each).
    std::string listedServers;
};

class ImapProxyTest : public ImapServeTest {
protected:
    void SetUp() override {
        MailProxyTest::SetUp();
        if (HasFatalFailure()) return;
        if (!HaveProgram("dovecot") || !std::filesystem::exists("/usr/lib/dovecot/imap")) {
            GTEST_SKIP() << "dovecot-imapd is not installed.";
        }
        // Outside the test's directory: the mail user of a root run reads it.
        char pattern[] = "/tmp/vximap_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dovecotRoot = pattern;
        chmod(dovecotRoot.c_str(), 0755);
        const std::string maildir = dovecotRoot + "/home/" + kUser + "/Maildir/cur/";
        std::filesystem::create_directories(maildir);
        std::filesystem::create_directories(dir + "/out");
        std::filesystem::create_directories(dir + "/tmp");
        infected = mailtest::MultipartMail("infected", {{"eicar.com", enginetree::kEicar}});
        withFile = mailtest::MultipartMail("with file", {{"report.bin", std::string(3000, 'r') + "\x01\xfe end"}});
        WriteFile(maildir + "1000000001.M1P1.test:2,", CleanMail());
        WriteFile(maildir + "1000000002.M2P1.test:2,", infected);
        WriteFile(maildir + "1000000003.M3P1.test:2,", withFile);
        AddMails(maildir);
        dovecot = std::make_unique<Peer>(
            std::vector<std::string>{VxPython(), Script("dovecot_peer.py"), dovecotRoot, kUser, kPassword});
        ASSERT_NE(dovecot->port2, 0) << dovecot->first << ReadFile(dovecotRoot + "/dovecot.log");
        listedServers = " 127.0.0.1:" + std::to_string(dovecot->port2);
    }
    void TearDown() override {
        dovecot.reset();
        if (!dovecotRoot.empty()) std::filesystem::remove_all(dovecotRoot);
        ImapServeTest::TearDown();
    }

    // Further mails of a test, numbered from 4 on.
    virtual void AddMails(const std::string& maildir) { (void)maildir; }

    std::string Login() { return std::string(kUser) + "#127.0.0.1:" + std::to_string(dovecot->port2); }

    // Runs imap_client.py against port (the proxy, or dovecot itself).
    std::string Client(u16 target, const std::string& login, const std::vector<std::string>& steps) {
        std::string command = std::string(VxPython()) + " '" + Script("imap_client.py") + "' " +
                              std::to_string(target) + " '" + login + "' '" + kPasswordShell() + "' '" + dir + "/out'";
        for (const std::string& s : steps) command += " '" + s + "'";
        return vxtest::RunCapture(command + " 2>&1");
    }
    static std::string kPasswordShell() { return kPassword; }

    std::string Out(int step, int index = 0) {
        return ReadFile(dir + "/out/" + std::to_string(step) + "_" + std::to_string(index) + ".bin");
    }

    // A line client logged in through the proxy, INBOX selected.
    std::unique_ptr<LineClient> Session() {
        auto c = std::make_unique<LineClient>(port);
        EXPECT_EQ(c->Line(), "* OK ZORVEK Kestrane IMAP-Proxy ready.");
        c->Send("l1 LOGIN " + Login() + " \"s3cret pass\\\"word\"");
        std::string line;
        while ((line = c->Line()).rfind("l1 ", 0) != 0 && line[0] == '*') {}
        EXPECT_EQ(line.substr(0, 6), "l1 OK ") << line;
        c->Send("s1 SELECT INBOX");
        while ((line = c->Line()).rfind("s1 ", 0) != 0 && line[0] == '*') {}
        EXPECT_EQ(line.substr(0, 6), "s1 OK ") << line;
        return c;
    }

    std::string infected;
    std::string withFile;
    std::unique_ptr<Peer> dovecot;
    std::string dovecotRoot;
};

TEST_F(ImapProxyTest, WholeMessagesScannedCleanOnesByteIdentical) {
    ServeImap();
    const std::string direct = Client(dovecot->port2, kUser, {"fetch:1:(BODY.PEEK[])"});
    ASSERT_NE(direct.find("0 OK"), std::string::npos) << direct;
    const std::string straight = Out(0);
    ASSERT_EQ(straight, CleanMail());

    const std::string got = Client(port, Login(), {"fetch:1:(BODY.PEEK[])", "fetch:2:(BODY[])", "fetch:2:RFC822"});
    EXPECT_NE(got.find("0 OK"), std::string::npos) << got;
    EXPECT_EQ(Out(0), straight);
    for (int step : {1, 2}) {
        const std::string scanned = Out(step);
        EXPECT_EQ(scanned.find("EICAR-STANDARD"), std::string::npos) << step;
        EXPECT_NE(scanned.find("Subject: infected"), std::string::npos) << scanned;
        WriteFile(dir + "/scanned.eml", scanned);
        const std::string parts = mailtest::PythonParts(dir + "/scanned.eml");
        EXPECT_FALSE(std::regex_search(parts, std::regex("part [^ ]+ eicar\\.com"))) << parts;
        EXPECT_NE(mailtest::PythonText(dir + "/scanned.eml").find("ZORVEK Kestrane found a virus"), std::string::npos)
            << scanned;
    }
    // The fetch ended normally and the mail on the server is untouched.
    EXPECT_NE(got.find("2 OK"), std::string::npos) << got;
    Client(dovecot->port2, kUser, {"fetch:2:(BODY.PEEK[])"});
    EXPECT_EQ(Out(0), infected);
    // The password never reaches the log.
    const std::string log = GwLog();
    EXPECT_NE(log.find("IMAPgw["), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(ImapProxyTest, PartsAreDecodedScannedAndEncodedAgain) {
    ServeImap();
    const std::string got =
        Client(port, Login(), {"plain", "fetch:2:(BODY.PEEK[2])", "fetch:3:(BODY.PEEK[2])", "uidfetch:3:(BODY.PEEK[1])",
                               "fetch:3:(FLAGS BODY.PEEK[HEADER])", "fetch:3:(BODY.PEEK[])"});
    EXPECT_NE(got.find("3 OK"), std::string::npos) << got;
    // The infected part was removed: an emptied base64 part is CR LF.
    EXPECT_EQ(Out(0), "\r\n");
    // The clean part decodes to its bytes, in lines of 76 characters.
    const std::string part = Out(1);
    WriteFile(dir + "/part.b64", part);
    EXPECT_EQ(vxtest::RunCapture(std::string(VxPython()) +
                                 " -c 'import base64,sys;sys.stdout.buffer.write(base64.b64decode(open(sys.argv[1],\"rb\").read()))' '" +
                                 dir + "/part.b64' | od -An -tx1 | tr -d ' \\n'"),
              vxtest::RunCapture("printf '%s' '" + std::string(3000, 'r') + "' | od -An -tx1 | tr -d ' \\n'") + "01fe20656e64");
    EXPECT_EQ(part.find("\r\n"), 76u) << part.substr(0, 100);
    // A whole message after a base64 part: neither decoded nor encoded.
    EXPECT_EQ(Out(4), withFile);
    // The text part and the header fetch pass as the server sent them.
    Client(dovecot->port2, kUser, {"fetch:3:(BODY.PEEK[1])", "fetch:3:(BODY.PEEK[HEADER])"});
    const std::string textPart = Out(0);
    const std::string header = Out(1);
    Client(port, Login(), {"uidfetch:3:(BODY.PEEK[1])", "fetch:3:(FLAGS BODY.PEEK[HEADER])"});
    EXPECT_EQ(Out(0), textPart);
    EXPECT_EQ(Out(1), header);
    // The probe never shows.
    EXPECT_EQ(got.find("qwemimeqwe"), std::string::npos) << got;
}

TEST_F(ImapProxyTest, PartialAndHeaderlessFetchesAreRefused) {
    ServeImap();
    auto c = Session();
    struct Case {
        const char* command;
        const char* answer;
    } cases[] = {
        {"f1 FETCH 2 BODY[]<0.1024>", "f1 NO Mail chunk downloading not allowed."},
        {"f2 FETCH 2 (BODY.PEEK[TEXT])", "f2 NO Fetching message text without its header not allowed."},
        {"f3 UID FETCH 2 (BINARY.PEEK[2])", "f3 NO Fetching message text without its header not allowed."},
        {"f4 fetch 2 rfc822.text", "f4 NO Fetching message text without its header not allowed."},
    };
    for (const Case& k : cases) {
        c->Send(k.command);
        EXPECT_EQ(c->Line(), k.answer) << k.command;
    }
    // Nothing of these reached the server; the session goes on.
    c->Send("n1 NOOP");
    EXPECT_EQ(c->Line().substr(0, 5), "n1 OK");
    EXPECT_EQ(GwLog().find("to srv 'f1"), std::string::npos);

    // With scanning off the text passes.
    c.reset();
    ServeImap("", "<virusfilter>\nenable no\n</virusfilter>\n");
    auto off = Session();
    off->Send("t1 FETCH 2 (BODY.PEEK[TEXT])");
    const std::string untagged = off->Line();
    EXPECT_TRUE(std::regex_match(untagged, std::regex(R"(\* 2 FETCH \(BODY\[TEXT\] \{\d+\})"))) << untagged;
}

// dovecot offers the text of a message made by the server (PREVIEW,
// SNIPPET): the proxy cannot scan it, so it neither offers nor relays it.
TEST_F(ImapProxyTest, PreviewAndSnippetAreNeitherOfferedNorServed) {
    LineClient direct(dovecot->port2);
    direct.Line();
    direct.Send(std::string("l0 LOGIN ") + kUser + " \"s3cret pass\\\"word\"");
    std::string offered;
    for (std::string line; (line = direct.Line()).rfind("l0 ", 0) != 0 && !line.empty();) offered += line;
    direct.Send("c0 CAPABILITY");
    for (std::string line; (line = direct.Line()).rfind("c0 ", 0) != 0 && !line.empty();) offered += line;
    // dovecot itself answers PREVIEW with the text of the message.
    direct.Send("s0 SELECT INBOX");
    for (std::string line; (line = direct.Line()).rfind("s0 ", 0) != 0 && !line.empty();) {}
    direct.Send("p0 FETCH 1 (PREVIEW)");
    const std::string preview = direct.Line();
    ServeImap();
    auto c = Session();
    c->Send("c1 CAPABILITY");
    std::string shown;
    std::string line;
    while ((line = c->Line()).rfind("c1 ", 0) != 0 && !line.empty()) shown += line;
    EXPECT_EQ(line.substr(0, 5), "c1 OK") << line;
    EXPECT_NE(shown.find("IMAP4rev1"), std::string::npos) << shown;
    for (const char* word : {"PREVIEW", "SNIPPET", "BINARY", "NOTIFY", "URLAUTH"})
        EXPECT_EQ(shown.find(word), std::string::npos) << word << ": " << shown;
    const bool serverOffers = offered.find("SNIPPET=FUZZY") != std::string::npos ||
                              offered.find("PREVIEW") != std::string::npos;
    for (const char* command : {"p1 FETCH 2 (PREVIEW)", "p2 FETCH 2 (SNIPPET (FUZZY))", "p3 FETCH 2 (FLAGS PREVIEW (LAZY))",
                                "p4 UID FETCH 1:* (UID PREVIEW)", "p5 FETCH 2 (X-UNKNOWN-ITEM)",
                                // A bracket in a quoted field name, and items after a literal the
                                // client sends at once: the rest of the command is dropped.
                                "p6 FETCH 2 (BODY.PEEK[HEADER.FIELDS (\"[\")] PREVIEW)",
                                "p7 FETCH 2 (BODY.PEEK[HEADER.FIELDS {1+}\r\nX)] PREVIEW)",
                                "p8 FETCH 2 (BODY.PEEK[HEADER.FIELDS ({1+}\r\nX {2+}\r\nYZ)] SNIPPET (FUZZY))"}) {
        c->Send(command);
        const std::string answer = c->Line();
        EXPECT_EQ(answer.substr(0, 5), std::string(command, 2) + " NO") << command << ": " << answer;
    }
    EXPECT_EQ(GwLog().find("to srv 'p"), std::string::npos);
    c->Send("n1 NOOP");
    EXPECT_EQ(c->Line().substr(0, 5), "n1 OK");
    if (!serverOffers) GTEST_SKIP() << "this dovecot offers neither PREVIEW nor SNIPPET: " << offered;
    EXPECT_EQ(preview.rfind("* 1 FETCH (PREVIEW ", 0), 0u) << preview;
}

// A literal the client sends at once to a command that does not read it
// (or that the server refuses before it) is taken by dovecot for the next
// command. Through the proxy such bytes are never run unchecked: the
// server is asked to request the literal, and one it does not request is
// dropped. A literal the command does read still goes through.
TEST_F(ImapProxyTest, CommandsInsideLiteralsAreNeverRunUnchecked) {
    const std::string hidden = "x2 FETCH 2 BINARY[2]\r\n";
    const std::string size = std::to_string(hidden.size());
    // Everything up to the tagged answer of a NOOP sent after command. The
    // proxy withholds a literal in an answer it did not ask for, so the
    // command's own answer shows whether the server ran it.
    const auto run = [&](LineClient& c, const std::string& command) {
        c.SendRaw(command);
        c.Send("n9 NOOP");
        std::string all;
        for (std::string line; (line = c.Line()).rfind("n9 ", 0) != 0 && line[0] != '<';) all += line + "\n";
        return all;
    };
    LineClient direct(dovecot->port2);
    direct.Line();
    direct.Send(std::string("l0 LOGIN ") + kUser + " \"s3cret pass\\\"word\"");
    for (std::string line; (line = direct.Line()).rfind("l0 ", 0) != 0 && line[0] != '<';) {}
    direct.Send("s0 SELECT INBOX");
    for (std::string line; (line = direct.Line()).rfind("s0 ", 0) != 0 && line[0] != '<';) {}
    EXPECT_NE(run(direct, "x1 NOOP {" + size + "+}\r\n" + hidden).find("EICAR"), std::string::npos);
    ServeImap();
    auto c = Session();
    for (const std::string& command : {"x1 NOOP {" + size + "+}\r\n" + hidden + "\r\n",
                                       "x1 CHECK {" + size + "+}\r\n" + hidden + "\r\n",
                                       "x1 SELECT ( {" + size + "+}\r\n" + hidden + ")\r\n",
                                       "x1 NOOP {" + size + "}\r\n" + hidden}) {
        const std::string got = run(*c, command);
        EXPECT_EQ(got.find("EICAR"), std::string::npos) << command << "\n" << got;
        EXPECT_EQ(got.find("x2 OK"), std::string::npos) << command << "\n" << got << GwLog();
    }
    const std::string status = run(*c, "a1 STATUS {5+}\r\nINBOX (MESSAGES)\r\n");
    // No continuation request reaches the client that asked for none.
    EXPECT_EQ(status.rfind("* STATUS INBOX (MESSAGES 3)\na1 OK ", 0), 0u) << status << GwLog();
}

TEST_F(ImapProxyTest, DialogueBeforeLogin) {
    ServeImap();
    LineClient c(port);
    EXPECT_EQ(c.Line(), "* OK ZORVEK Kestrane IMAP-Proxy ready.");
    struct Case {
        std::string send;
        std::vector<const char*> answer;
    } cases[] = {
        {"c1 capability", {"* CAPABILITY IMAP4rev1 AUTH=PLAIN", "c1 OK CAPABILITY completed"}},
        {"c2 NOOP", {"c2 OK NOOP completed"}},
        {"c3 SELECT INBOX", {"c3 BAD Unknown command"}},
        {"c4 LOGIN", {"c4 BAD Unknown command"}},
        {"c5 AUTHENTICATE CRAM-MD5", {"c5 NO Authentication method not supported."}},
        {"c6 AUTHENTICATE PLAIN", {"+"}},
        {"not base64 !", {"c6 BAD Invalid authentication argument."}},
        {"c7 AUTHENTICATE plain", {"+"}},
        {"YWxpY2U=", {"c7 BAD Invalid authentication argument."}},  // "alice": no NULs
        {"c8 SEARCH " + std::string(40000, 'x'), {"c8 BAD Unknown command"}},
        {"c9 LOGIN alice#10.0.0.1 pw", {"c9 NO Target server not allowed."}},
    };
    for (const Case& k : cases) {
        c.Send(k.send);
        for (const char* a : k.answer) EXPECT_EQ(c.Line(), a) << k.send.substr(0, 40);
    }
    LineClient bye(port);
    bye.Line();
    bye.Send("x LOGOUT");
    EXPECT_EQ(bye.Line(), "* BYE proxy logging out");
    EXPECT_EQ(bye.Line(), "x OK LOGOUT completed");
    EXPECT_EQ(bye.Line(), "<closed>");

    LineClient none(port);
    none.Line();
    none.Send("n LOGIN alice pw");
    EXPECT_EQ(none.Line(), "n BAD No target IMAP server.");
    EXPECT_EQ(none.Line(), "<closed>");
    EXPECT_NE(GwLog().find("IMAP target server not defined in username or default setting."), std::string::npos);
}

TEST_F(ImapProxyTest, DefaultServerLongLinesAppendAndLogout) {
    // IMAP_SERVER_PORT 0 would mean 143; the test's dovecot has its own.
    ServeImap("IMAP_SERVER 127.0.0.1\nIMAP_SERVER_PORT " + std::to_string(dovecot->port2) + "\n");
    WriteFile(dir + "/append.eml", infected);
    const std::string got = Client(port, kUser, {"append:" + dir + "/append.eml", "fetch:4:(BODY.PEEK[])"});
    EXPECT_NE(got.find("0 OK"), std::string::npos) << got;
    // Stored unscanned, checked on the way out.
    EXPECT_EQ(Out(1).find("EICAR-STANDARD"), std::string::npos);
    Client(dovecot->port2, kUser, {"fetch:4:(BODY.PEEK[])"});
    EXPECT_EQ(Out(0), infected);

    auto c = Session();
    // Lines far beyond the reader's buffer: a command streams to the
    // server, a FETCH is held whole and its body still scanned.
    std::string search = "q1 SEARCH";
    for (int i = 0; i < 10000; i++) search += " ALL";
    c->Send(search);
    std::string line;
    while ((line = c->Line())[0] == '*') {}
    EXPECT_EQ(line.substr(0, 5), "q1 OK") << line;
    std::string fetch = "q2 FETCH 2 (";
    for (int i = 0; i < 9000; i++) fetch += "FLAGS ";
    c->Send(fetch + "BODY.PEEK[])");
    const std::string announced = c->Line();
    std::smatch size;
    ASSERT_TRUE(std::regex_search(announced, size, std::regex(R"(BODY\[\] \{(\d+)\}$)"))) << announced;
    std::string body;
    while (body.size() < std::stoul(size[1])) body += c->Line() + "\r\n";
    EXPECT_EQ(body.size(), std::stoul(size[1]));
    EXPECT_EQ(body.find("EICAR-STANDARD"), std::string::npos);
    EXPECT_NE(body.find("ZORVEK Kestrane found a virus"), std::string::npos) << body;
    while ((line = c->Line())[0] != 'q') {}
    EXPECT_EQ(line.substr(0, 5), "q2 OK") << line;
    c->Send("q3 LOGOUT");
    while ((line = c->Line())[0] == '*') {}
    EXPECT_EQ(line.substr(0, 5), "q3 OK");
    EXPECT_EQ(c->Line(), "<closed>");
}

TEST_F(ImapProxyTest, NoTemporaryFileWithholdsTheBody) {
    ServeImap();
    auto c = Session();
    std::filesystem::rename(dir + "/tmp", dir + "/tmp.away");
    WriteFile(dir + "/tmp", "a file where the directory was");
    c->Send("b1 FETCH 1 (UID BODY.PEEK[])");
    EXPECT_EQ(c->Line(), "* 1 FETCH (UID 1 BODY[] NIL)");
    EXPECT_EQ(c->Line(), "b1 NO [UNAVAILABLE] The mail could not be checked; it stays on the server.");
    std::filesystem::remove(dir + "/tmp");
    std::filesystem::rename(dir + "/tmp.away", dir + "/tmp");
    c->Send("b2 FETCH 1 (BODY.PEEK[])");
    const std::string announced = c->Line();
    EXPECT_EQ(announced, "* 1 FETCH (BODY[] {" + std::to_string(CleanMail().size()) + "}");
}

// Against a scripted server: what dovecot does not send.
TEST_F(ImapServeTest, LiteralsQuotedBodiesAndLongLinesFromTheServer) {
    ServeImap();
    const std::string mail = mailtest::MultipartMail("infected", {{"eicar.com", enginetree::kEicar}});
    // A header literal whose text looks like the FETCH's completion.
    const std::string header = "Subject: x\r\nf1 OK fake completion\r\n\r\n";
    const std::string longLine = "* OK [ALERT] " + std::string(100000, 'z');
    LineClient c(port);
    ASSERT_NO_FATAL_FAILURE(LoginBeforeAnswer(
        c,
        "* 1 FETCH (BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header + " BODY[] {" +
            std::to_string(mail.size()) + "}\r\n" + mail +
            " UID 5)\r\n* 2 FETCH (BODY[] \"quoted\")\r\n* 3 FETCH (BODY[] NIL)\r\n" + longLine + "\r\nf1 OK done\r\n",
        "expect\nsend n1 OK noop\nexpect\n", "\"p w\""));
    c.Send("f1 FETCH 1:3 (BODY[HEADER] BODY[])");
    EXPECT_EQ(c.Line(), "* 1 FETCH (BODY[HEADER] {" + std::to_string(header.size()) + "}");
    EXPECT_EQ(c.Line(), "Subject: x");
    EXPECT_EQ(c.Line(), "f1 OK fake completion");
    EXPECT_EQ(c.Line(), "");
    // The scanned mail ends in CR LF, so the rest of the server's line
    // stands alone.
    const std::string body = ReadLiteral(c, R"( BODY\[\] \{(\d+)\})", " UID 5)");
    EXPECT_EQ(body.find("EICAR-STANDARD"), std::string::npos);
    EXPECT_NE(body.find("ZORVEK Kestrane found a virus"), std::string::npos) << body;
    // A body as a quoted string is not held and scanned: it is withheld.
    EXPECT_EQ(c.Line(), "* 2 FETCH (BODY[] NIL)");
    EXPECT_EQ(c.Line(), "* 3 FETCH (BODY[] NIL)");
    EXPECT_EQ(c.Line(), longLine);
    EXPECT_EQ(c.Line(), "f1 NO [UNAVAILABLE] The mail could not be checked; it stays on the server.");
    c.Send("n1 NOOP");
    EXPECT_EQ(c.Line(), "n1 OK noop");
    // Upstream the login went with the client's tag, quoted; the password
    // is not logged.
    EXPECT_NE(PeerLog().find("l1 LOGIN \"alice\" \"p w\""), std::string::npos) << PeerLog();
    EXPECT_NE(GwLog().find("l1 LOGIN ****"), std::string::npos);
    EXPECT_EQ(GwLog().find("p w"), std::string::npos);
}

// A hostile server answers with content in forms the proxy cannot scan
// (text without its header, decoded, cut to a byte range, as a quoted
// string) or names the whole mail in forms other than BODY[] {n}: nothing
// unscanned reaches the client, the whole mails are scanned, header lines
// and empty strings pass as they came.
TEST_F(ImapServeTest, ContentInEveryFormTheServerMaySendIsScannedOrWithheld) {
    ServeImap();
    const std::string eicar = enginetree::kEicar;
    const std::string size = "{" + std::to_string(eicar.size()) + "}\r\n";
    const std::string mail = mailtest::MultipartMail("infected", {{"eicar.com", enginetree::kEicar}});
    const std::string mailSize = "{" + std::to_string(mail.size()) + "}\r\n";
    std::string quoted;  // the test string as an IMAP quoted string
    for (char ch : eicar) quoted += (ch == '\\' || ch == '"' ? "\\" : "") + std::string(1, ch);
    struct Case {
        std::string sent;
        std::string seen;  // the client's line; empty: a scanned mail
    } cases[] = {
        {"* 1 FETCH (BODY[TEXT] " + size + eicar + ")", "* 1 FETCH (BODY[TEXT] NIL)"},
        {"* 2 FETCH (RFC822.TEXT " + size + eicar + ")", "* 2 FETCH (RFC822.TEXT NIL)"},
        {"* 3 FETCH (BINARY[2] ~" + size + eicar + ")", "* 3 FETCH (BINARY[2] NIL)"},
        {"* 4 FETCH (BODY[]<0> " + size + eicar + ")", "* 4 FETCH (BODY[]<0> NIL)"},
        {"* 5 FETCH (body[1.text] " + size + eicar + ")", "* 5 FETCH (body[1.text] NIL)"},
        {"* 6 FETCH (BODY[] \"" + quoted + "\" UID 6)", "* 6 FETCH (BODY[] NIL UID 6)"},
        {"* 7 FETCH (BODY[2] \"WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNULUZJTEUhJEgrSCo=\")",
         "* 7 FETCH (BODY[2] NIL)"},
        {"* 8 FETCH (UID 8 BODY.PEEK[] " + mailSize + mail + ")", ""},
        {"* 9 FETCH (BODY[] ~" + mailSize + mail + ")", ""},
        {"* 10 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {15}\r\nSubject: ok\r\n\r\n BODY[] \"\")",
         "* 10 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {15}"},
    };
    std::string answer;
    for (const Case& c : cases) answer += c.sent + "\r\n";
    LineClient c(port);
    ASSERT_NO_FATAL_FAILURE(LoginBeforeAnswer(c, answer + "f1 OK done\r\n", "expect\nsend n1 OK noop\n"));
    c.Send("f1 FETCH 1:10 (BODY[])");
    std::string all;
    for (const Case& k : cases) {
        std::string line = c.Line();
        all += line + "\n";
        if (!k.seen.empty()) {
            EXPECT_EQ(line, k.seen);
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\* \d+ FETCH \(.*BODY(\.PEEK)?\[\] ~?\{\d+\})"))) << line;
        std::string body;
        while ((line = c.Line()) != ")" && line[0] != '<') body += line + "\r\n";
        all += body;
        EXPECT_NE(body.find("ZORVEK Kestrane found a virus"), std::string::npos) << body;
    }
    // The header lines and the empty string of the last response.
    EXPECT_EQ(c.Line(), "Subject: ok");
    EXPECT_EQ(c.Line(), "");
    EXPECT_EQ(c.Line(), " BODY[] \"\")");
    EXPECT_EQ(c.Line(), "f1 NO [UNAVAILABLE] The mail could not be checked; it stays on the server.");
    c.Send("n1 NOOP");
    EXPECT_EQ(c.Line(), "n1 OK noop");
    EXPECT_EQ(all.find("EICAR-STANDARD"), std::string::npos) << all;
    EXPECT_EQ(all.find("WDVPIVAlQEFQWzRc"), std::string::npos) << all;
}

// A FETCH response too long to hold cannot be checked before it goes out:
// the session ends instead, and nothing of it reaches the client.
TEST_F(ImapServeTest, FetchResponseTooLongToHoldEndsTheSession) {
    ServeImap();
    std::string quoted(2 * IMAPgw::kMaxFetchLine, 'A');
    quoted.replace(quoted.size() / 2, strlen("EICAR-STANDARD"), "EICAR-STANDARD");
    LineClient c(port);
    ASSERT_NO_FATAL_FAILURE(LoginBeforeAnswer(c, "* 1 FETCH (BODY[] \"" + quoted + "\")\r\nf1 OK done\r\n", "expect\n"));
    c.Send("f1 FETCH 1 (BODY[])");
    const std::string line = c.Line();
    EXPECT_EQ(line, "<closed>") << line.substr(0, 80);
}

// A part the probe learnt nothing about (the server named it otherwise)
// cannot be opened as it is meant to be: it is withheld.
TEST_F(ImapServeTest, PartWithoutProbedHeaderIsWithheld) {
    ServeImap();
    const std::string part = "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNULUZJTEUhJEgrSCo=\r\n";
    LineClient c(port);
    ASSERT_NO_FATAL_FAILURE(LoginBeforeAnswer(
        c, "* 1 FETCH (BODY[3] {" + std::to_string(part.size()) + "}\r\n" + part + ")\r\nf1 OK done\r\n",
        "expect\nsend n1 OK noop\n", "pw", "send qwemimeqwe OK nothing\nexpect\n"));
    c.Send("f1 FETCH 1 (BODY.PEEK[03])");
    EXPECT_EQ(c.Line(), "* 1 FETCH (BODY[3] NIL)");
    EXPECT_EQ(c.Line(), "f1 NO [UNAVAILABLE] The mail could not be checked; it stays on the server.");
    c.Send("n1 NOOP");
    EXPECT_EQ(c.Line(), "n1 OK noop");
    EXPECT_NE(PeerLog().find("qwemimeqwe FETCH 1 (BODY.PEEK[03.MIME])"), std::string::npos) << PeerLog();
}

// A server that sends one part of a message in two pieces, each clean
// alone, that readers join to EICAR: only the first piece goes out, the
// second is withheld; the same part of another message in one piece
// arrives whole.
TEST_F(ImapServeTest, BodySectionSplitOverTwoResponsesIsNotJoinedPastTheScan) {
    ServeImap();
    const std::string header = "Content-Type: application/octet-stream; name=\"x.bin\"\r\n"
                               "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string probed = "{" + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
    WriteFile(dir + "/probe.bin", "* 1 FETCH (BODY[2.MIME] " + probed + "* 2 FETCH (BODY[2.MIME] " + probed +
                                      "qwemimeqwe OK done\r\n");
    const std::string first = "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FS\r\n";
    const std::string second = "LVNUQU5EQVJELUFOVElWSVJVUy1URVNULUZJTEUhJEgrSCo=\r\n";
    const std::string clean = mailtest::Base64Lines("a harmless payload\r\n");
    auto literal = [](const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; };
    LineClient c(port);
    ASSERT_NO_FATAL_FAILURE(LoginBeforeAnswer(c,
                                              "* 1 FETCH (BODY[2] " + literal(first) + ")\r\n* 1 FETCH (BODY[2] " +
                                                  literal(second) + ")\r\n* 2 FETCH (BODY[2] " + literal(clean) +
                                                  ")\r\nf1 OK done\r\n",
                                              "expect\nsend n1 OK noop\n", "pw", "sendfile " + dir + "/probe.bin\nexpect\n"));
    c.Send("f1 FETCH 1:2 (BODY.PEEK[2])");
    EXPECT_EQ(ReadLiteral(c, R"(\* 1 FETCH \(BODY\[2\] \{(\d+)\})", ")"), first);
    EXPECT_EQ(c.Line(), "* 1 FETCH (BODY[2] NIL)");
    EXPECT_EQ(ReadLiteral(c, R"(\* 2 FETCH \(BODY\[2\] \{(\d+)\})", ")"), clean);
    EXPECT_EQ(c.Line(), "f1 NO [UNAVAILABLE] The mail could not be checked; it stays on the server.");
    c.Send("n1 NOOP");
    EXPECT_EQ(c.Line(), "n1 OK noop");
}

// A hostile server puts a mail into literals of status responses, where
// the grammar has none, once after content it sent unscannable: clients
// that read a literal wherever it stands would take the mail unscanned.
// Each literal is withheld, NIL stands in its place, the text after it
// stays on its line, and no line of the mail reaches the client.
TEST_F(ImapServeTest, LiteralsInStatusResponsesAreWithheld) {
    ServeImap();
    const std::string mail = mailtest::MultipartMail("infected", {{"eicar.com", enginetree::kEicar}});
    const std::string literal = "{" + std::to_string(mail.size()) + "}\r\n" + mail;
    WriteFile(dir + "/second.bin", "* 2 FETCH (BODY[] \"quoted\")\r\nf2 OK ~" + literal + "\r\n");
    LineClient c(port);
    ASSERT_NO_FATAL_FAILURE(LoginBeforeAnswer(
        c, "* OK [ALERT] " + literal + " alert ~" + literal + "\r\nf1 OK " + literal + " done\r\n",
        "expect\nsendfile " + dir + "/second.bin\nexpect\nsend n1 OK noop\n"));
    c.Send("f1 FETCH 1 (BODY[])");
    EXPECT_EQ(c.Line(), "* OK [ALERT] NIL alert NIL");
    EXPECT_EQ(c.Line(), "f1 OK NIL done");
    // The FETCH's completion after withheld content: the proxy's NO, and
    // the server's line with its literal goes nowhere.
    c.Send("f2 FETCH 2 (BODY[])");
    EXPECT_EQ(c.Line(), "* 2 FETCH (BODY[] NIL)");
    EXPECT_EQ(c.Line(), "f2 NO [UNAVAILABLE] The mail could not be checked; it stays on the server.");
    c.Send("n1 NOOP");
    EXPECT_EQ(c.Line(), "n1 OK noop");
    EXPECT_NE(GwLog().find("literal in a status response withheld"), std::string::npos);
}

// A server offering STARTTLS and COMPRESS: the client never sees them, its
// STARTTLS and COMPRESS never reach the server, and the session goes on.
TEST_F(ImapServeTest, SlowGreetingAndSilentLoginShareOneTimeOut) {
    // The greeting comes late, the login is never answered: the session
    // ends one response time-out after the connect, not two.
    ServeImap("serverResponse_Timeout 4000\n");
    auto peer = ListedPeer("sleep 3.5\nsend * OK late\nexpect\nsleep 60\n");
    ASSERT_NE(peer->port, 0);
    LineClient c(port);
    const auto start = std::chrono::steady_clock::now();
    LoginAt(c, peer->port, "pw");
    EXPECT_EQ(c.Line(), "<closed>");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 3.5);
    EXPECT_LT(took, 6.5);
}

// BINARY is not offered either: the scanning proxy refuses BINARY fetches.
TEST_F(ImapServeTest, StartTlsAndCompressNeverReachEitherSide) {
    ServeImap();
    LineClient c(port);
    ASSERT_NO_FATAL_FAILURE(LoginAtScripted(
        c, "send * OK [CAPABILITY IMAP4rev1 STARTTLS] scripted\nexpect\n"
           "send l1 OK [CAPABILITY IMAP4rev1 COMPRESS=DEFLATE STARTTLS BINARY IDLE] in\nexpect\n"
           "send * CAPABILITY IMAP4rev1 STARTTLS COMPRESS=DEFLATE Binary IDLE\n"
           "send * OK [CAPABILITY IMAP4rev1 compress=deflate] again\nsend c1 OK done\nexpect\nsend n1 OK noop\n"));
    EXPECT_EQ(c.Line(), "l1 OK [CAPABILITY IMAP4rev1 IDLE] in");
    c.Send("t1 STARTTLS");
    EXPECT_EQ(c.Line(), "t1 BAD STARTTLS not available through the proxy.");
    c.Send("z1 compress DEFLATE");
    EXPECT_EQ(c.Line(), "z1 BAD COMPRESS not available through the proxy.");
    c.Send("c1 CAPABILITY");
    EXPECT_EQ(c.Line(), "* CAPABILITY IMAP4rev1 IDLE");
    EXPECT_EQ(c.Line(), "* OK [CAPABILITY IMAP4rev1] again");
    EXPECT_EQ(c.Line(), "c1 OK done");
    c.Send("n1 NOOP");
    EXPECT_EQ(c.Line(), "n1 OK noop");
    const std::string log = PeerLog();
    EXPECT_NE(log.find("n1 NOOP"), std::string::npos) << log;
    EXPECT_EQ(log.find("STARTTLS"), std::string::npos) << log;
    EXPECT_EQ(log.find("compress"), std::string::npos) << log;
}

// Commands whose answers the scanning proxy does not know (URLFETCH and
// its kin, an unknown UID command, one with a literal sent at once, a long
// one) never reach the server: BAD. IDLE's DONE passes only while idling.
TEST_F(ImapServeTest, CommandsItDoesNotKnowAreRefused) {
    ServeImap();
    LineClient c(port);
    ASSERT_NO_FATAL_FAILURE(
        LoginAtScripted(c, "send * OK scripted\nexpect\nsend l1 OK in\nexpect\nsend + idling\nexpect\n"
                           "send i1 OK idle done\nexpect\nsend n1 OK noop\n"));
    EXPECT_EQ(c.Line(), "l1 OK in");
    for (const std::string& line :
         {std::string("u1 URLFETCH imap://alice@example.test/INBOX;UID=1"), std::string("u2 GENURLAUTH x INTERNAL"),
          std::string("u3 UID URLFETCH 1"), std::string("u4 uid expungex 1"), std::string("u5 CONVERT 1 (BINARY[1])"),
          std::string("DONE"), "u6 XLONG " + std::string(20000, 'a')}) {
        c.Send(line);
        EXPECT_EQ(c.Line(), line.substr(0, line.find(' ')) + " BAD Unknown command") << line.substr(0, 40);
    }
    // A literal sent at once goes with its refused command.
    c.SendRaw("u7 XFOO {5+}\r\nhello rest\r\n");
    EXPECT_EQ(c.Line(), "u7 BAD Unknown command");
    c.Send("i1 IDLE");
    EXPECT_EQ(c.Line(), "+ idling");
    c.Send("DONE");
    EXPECT_EQ(c.Line(), "i1 OK idle done");
    c.Send("n1 NOOP");
    EXPECT_EQ(c.Line(), "n1 OK noop");
    const std::string log = PeerLog();
    EXPECT_NE(log.find("\ni1 IDLE\nDONE\nn1 NOOP\n"), std::string::npos) << log;
    for (const char* refused : {"URLFETCH", "GENURLAUTH", "expungex", "CONVERT", "XLONG", "XFOO", "hello"})
        EXPECT_EQ(log.find(refused), std::string::npos) << log;
}

// payload as a uuencoded block named eicar.com, lines ended by CR LF.
std::string UuBlock(const std::string& payload) {
    std::string uu = "begin 644 eicar.com\r\n";
    for (size_t at = 0; at < payload.size(); at += 45) {
        char line[100];
        EncodeUuLine(payload.data() + at, static_cast<u32>(std::min<size_t>(45, payload.size() - at)), line);
        uu += std::string(line) + "\r\n";
    }
    return uu + "`\r\nend\r\n";
}

// A text part whose text holds a uuencoded file, fetched on its own: the
// file is taken out for the scan, and what the scan leaves reaches the
// client as the part it asked for, a text in the part's own transfer
// encoding that keeps the lines around the file.
TEST_F(ImapServeTest, TextPartHoldingAnEncodedFileStaysTextInItsEncoding) {
    ServeImap();
    const std::string header = "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    WriteFile(dir + "/probe.bin", "* 1 FETCH (BODY[1.MIME] {" + std::to_string(header.size()) + "}\r\n" + header +
                                      ")\r\nqwemimeqwe OK done\r\n");
    const std::string part =
        mailtest::Base64Lines("Hello Bob,\r\nthe file:\r\n" + UuBlock(enginetree::kEicar) + "Bye\r\n");
    LineClient c(port);
    ASSERT_NO_FATAL_FAILURE(LoginBeforeAnswer(
        c, "* 1 FETCH (BODY[1] {" + std::to_string(part.size()) + "}\r\n" + part + ")\r\nf1 OK done\r\n",
        "expect\nsend n1 OK noop\n", "pw", "sendfile " + dir + "/probe.bin\nexpect\n"));
    c.Send("f1 FETCH 1 (BODY.PEEK[1])");
    const std::string body = ReadLiteral(c, R"(\* 1 FETCH \(BODY\[1\] \{(\d+)\})", ")");
    EXPECT_EQ(c.Line(), "f1 OK done");
    // Read as the client reads a base64 text part.
    WriteFile(dir + "/text.b64", body);
    const std::string text = vxtest::RunCapture(
        "python3 -c 'import base64,sys;sys.stdout.buffer.write(base64.b64decode(open(sys.argv[1],\"rb\").read()))' '" +
        dir + "/text.b64'");
    EXPECT_EQ(text.find("EICAR-STANDARD"), std::string::npos) << text;
    EXPECT_EQ(text.find("begin 644"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("Hello Bob,\r\nthe file:\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Bye\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Content-Type"), std::string::npos) << text;
}

// A mail whose parts each hide EICAR in another way when fetched alone
// (payload EICAR), and its clean twin (a harmless payload): forwarded
// messages plain and base64, zips, encodings written as servers and mailers
// write them, a nested multipart and a digest entry without Content-Type.
std::string PartsMail(const std::string& subject, const std::string& payload) {
    const std::string zip = vxtest::RunCapture(
        "python3 -c 'import io,sys,zipfile\nb=io.BytesIO()\nz=zipfile.ZipFile(b,\"w\",zipfile.ZIP_DEFLATED)\n"
        "z.writestr(\"inner/eicar.com\",sys.argv[1])\nz.close()\nsys.stdout.buffer.write(b.getvalue())' '" +
        payload + "'");
    const std::string gzipped = vxtest::RunCapture(
        "python3 -c 'import gzip,sys\nsys.stdout.buffer.write(gzip.compress(sys.argv[1].encode(),mtime=0))' '" +
        payload + "'");
    const std::string uu = UuBlock(payload);
    std::string qp;
    for (unsigned char c : payload) {
        char escaped[4];
        snprintf(escaped, sizeof escaped, "=%02X", c);
        qp += escaped;
    }
    const std::string inner = mailtest::MultipartMail("inner " + subject, {{"eicar.com", payload}});
    const std::string zipped = mailtest::MultipartMail("zipped " + subject, {{"files.zip", zip}});
    auto part = [](const std::string& header, const std::string& body) { return "--p1\r\n" + header + "\r\n" + body; };
    return "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"p1\"\r\n\r\n" +
           part("Content-Type: text/plain\r\n", "See the parts.\r\n") +
           part("Content-Type: message/rfc822\r\n", inner) +
           part("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n", mailtest::Base64Lines(inner)) +
           part("Content-Type: application/zip; name=\"files.zip\"\r\nContent-Transfer-Encoding: base64\r\n",
                mailtest::Base64Lines(zip)) +
           part("Content-Type: message/rfc822\r\n", zipped) +
           part("Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding:  BASE64  (note)\r\n",
                mailtest::Base64Lines(payload)) +
           part("Content-Type: application/octet-stream; name=\"u.bin\"\r\nContent-Transfer-Encoding: x-uuencode\r\n", uu) +
           part("Content-Type: multipart/mixed; boundary=\"m8\"\r\n",
                "--m8\r\nContent-Type: text/plain\r\n\r\nnested\r\n--m8\r\nContent-Type: application/octet-stream\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\n" + mailtest::Base64Lines(payload) + "--m8--\r\n") +
           part("Content-Type: multipart/digest; boundary=\"d9\"\r\n", "--d9\r\n\r\n" + inner + "--d9--\r\n") +
           part("Content-Type: application/octet-stream; name=\"q.bin\"\r\nContent-Transfer-Encoding: Quoted-Printable\r\n",
                qp + "\r\n") +
           part("Content-Type: application/octet-stream; name=\"c.bin\"\r\nContent-Transfer-Encoding: (note) base64\r\n",
                mailtest::Base64Lines(payload)) +
           part("Content-Type: application/octet-stream; name=\"f.bin\"\r\nContent-Transfer-Encoding:\r\n\tbase64\r\n",
                mailtest::Base64Lines(payload)) +
           part("Content-Type: application/octet-stream; name=\"b.bin\"\r\nContent-Transfer-Encoding: binary\r\n",
                payload + "\r\n") +
           part("Content-Type: application/octet-stream; name=\"r.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
                "Content-Transfer-Encoding: 7bit\r\n",
                mailtest::Base64Lines(payload)) +
           part("Content-Type: application/octet-stream; name=\"g.bin\"\r\nContent-Transfer-Encoding: x-gzip64\r\n",
                mailtest::Base64Lines(gzipped)) +
           part("Content-Type: text/plain\r\n",
                "The file:\r\nbegin-base64 644 t.com\r\n" + mailtest::Base64Lines(payload) + "====\r\nBye\r\n") +
           part("Content-Type: application/octet-stream; name=\"v.bin\"\r\nContent-Transfer-Encoding: x-uuencode\r\n",
                "Two files:\r\n" + UuBlock("a harmless first file") + "begin-base64 644 v.com\r\n" + mailtest::Base64Lines(payload) + "====\r\n") +
           "--p1--\r\n";
}

class ImapPartFetchTest : public ImapProxyTest {
protected:
    void AddMails(const std::string& maildir) override {
        WriteFile(maildir + "1000000004.M4P1.test:2,", PartsMail("parts infected", enginetree::kEicar));
        WriteFile(maildir + "1000000005.M5P1.test:2,", PartsMail("parts clean", "a harmless test payload"));
    }

    // What a mail client finds in fetched parts (data, content type,
    // transfer encoding): for each, one line "found WHERE" per EICAR test
    // string, then "done".
    std::vector<std::string> Eicar(const std::vector<std::array<std::string, 3>>& parts) {
        std::string command = "python3 '" + Script("mail_tool.py") + "' eicar";
        for (size_t i = 0; i < parts.size(); i++) {
            const std::string path = dir + "/part" + std::to_string(i) + ".bin";
            WriteFile(path, parts[i][0]);
            command += " '" + path + "' '" + parts[i][1] + "' '" + parts[i][2] + "'";
        }
        std::vector<std::string> found(parts.size());
        std::istringstream lines(vxtest::RunCapture(command));
        size_t n;
        std::string rest;
        while (lines >> n && std::getline(lines, rest)) {
            if (n < found.size()) found[n] += rest.substr(1) + "\n";
        }
        return found;
    }
};

TEST_F(ImapPartFetchTest, PartsFetchedAloneAreOpenedAsInTheWholeMail) {
    ServeImap();
    struct Case {
        const char* section;
        const char* type;
        const char* encoding;
    } cases[] = {
        {"2", "message/rfc822", "7bit"},              // a forwarded message with an attachment
        {"2.2", "application/octet-stream", "base64"},  // that attachment
        {"3", "message/rfc822", "base64"},            // a forwarded message in base64
        {"4", "application/zip", "base64"},           // a zip
        {"5", "message/rfc822", "7bit"},              // a zip in a forwarded message
        {"5.2", "application/octet-stream", "base64"},
        {"6", "application/octet-stream", "base64"},  // "  BASE64  (note)"
        {"7", "application/octet-stream", "x-uuencode"},
        {"8", "multipart/mixed; boundary=\"m8\"", "7bit"},
        {"8.2", "application/octet-stream", "base64"},
        {"9.1", "message/rfc822", "7bit"},            // a digest entry: message/rfc822 by default
        {"10", "application/octet-stream", "quoted-printable"},
        {"11", "application/octet-stream", "base64"},  // "(note) base64"
        {"12", "application/octet-stream", "base64"},  // folded
        {"13", "application/octet-stream", "binary"},
        {"14", "application/octet-stream", "base64"},  // repeated: the first counts
        {"15", "application/octet-stream", "x-gzip64"},
        {"16", "text/plain", "7bit"},                  // uuencode's Base64 form in a text
        {"17", "application/octet-stream", "x-uuencode"},  // a Base64 block after text and another block
    };
    // Every part of both mails in one session each, straight from the
    // server and through the proxy; BODY, BODY.PEEK and UID FETCH in turn.
    std::vector<std::string> steps;
    for (int mail : {4, 5}) {
        for (const Case& c : cases) {
            const std::string section = c.section;
            const size_t form = steps.size() % 3;
            steps.push_back(form == 2 ? "uidfetch:" + std::to_string(mail) + ":(UID BODY.PEEK[" + section + "])"
                                      : "fetch:" + std::to_string(mail) + (form == 0 ? ":(BODY[" : ":(BODY.PEEK[") +
                                            section + "])");
        }
    }
    const std::string viaServer = Client(dovecot->port2, kUser, steps);

    std::vector<std::string> direct;
    for (size_t i = 0; i < steps.size(); i++) {
        ASSERT_NE(viaServer.find(std::to_string(i) + " OK"), std::string::npos) << viaServer;
        direct.push_back(Out(static_cast<int>(i)));
    }
    const std::string viaProxy = Client(port, Login(), steps);

    std::vector<std::string> proxied;
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_NE(viaProxy.find(std::to_string(i) + " OK"), std::string::npos) << steps[i] << ": " << viaProxy;
        proxied.push_back(Out(static_cast<int>(i)));
    }
    const size_t n = sizeof cases / sizeof cases[0];
    std::vector<std::array<std::string, 3>> parts;
    for (size_t i = 0; i < 2 * n; i++) {
        const Case& c = cases[i % n];
        parts.push_back({direct[i], c.type, c.encoding});
        parts.push_back({proxied[i], c.type, c.encoding});
    }
    const std::vector<std::string> found = Eicar(parts);
    for (size_t i = 0; i < n; i++) {
        const Case& c = cases[i];
        // The reproduction holds: straight from the server the part carries
        // EICAR; through the proxy it does not.
        EXPECT_NE(found[2 * i].find("found"), std::string::npos) << c.section << ": " << found[2 * i];
        EXPECT_EQ(found[2 * i + 1], "done\n") << c.section << ":\n" << proxied[i].substr(0, 2000);
        // The clean twin arrives as the server sent it.
        EXPECT_EQ(found[2 * (n + i)], "done\n") << c.section;
        EXPECT_EQ(proxied[n + i], direct[n + i]) << c.section;
    }
    // A changed forwarded message keeps its header and text, in its own
    // encoding.
    EXPECT_NE(proxied[0].find("Subject: inner parts infected"), std::string::npos) << proxied[0];
    WriteFile(dir + "/fwd.b64", proxied[2]);
    const std::string forwarded = vxtest::RunCapture(
        "python3 -c 'import base64,sys;sys.stdout.buffer.write(base64.b64decode(open(sys.argv[1],\"rb\").read()))' '" +
        dir + "/fwd.b64'");
    EXPECT_NE(forwarded.find("Subject: inner parts infected"), std::string::npos) << proxied[2];
    EXPECT_NE(forwarded.find("see the files."), std::string::npos) << forwarded;
}

}  // namespace
