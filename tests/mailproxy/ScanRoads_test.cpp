// Every mail proxy against its real peer with the mails of road_mails.py
// (built by python's email package or by hand): EICAR in a uuencoded block
// of a text part, in a message/partial that holds the whole message, in the
// first fragment of a message in two pieces, seven forwarded messages deep,
// in every transfer-encoding name of uuencode and yEnc, in x-gzip64 and
// in an encoding the gateway does not know, in uuencode's Base64 form
// (begin-base64) in texts and bodies, uuencoded in octet-stream parts, in yEnc pieces, behind lone CRs, a zero byte in a
// header, a duplicate transfer encoding and Base64 padding, gzip members
// after a clean one, a quoted encoding name, uuencode blocks after text
// or after another block in an x-uuencode body, and where readers take a
// deviation two ways: duplicate or extended boundaries, a delimiter with
// more after it, lines that are no header in a header block, an mbox From
// line first, a lone CR or zero byte between two transfer encodings.
// Through POP3 and IMAP (dovecot), NNTP (a scripted news server) and the
// transparent SMTP proxy (an aiosmtpd sink) each reaches the client without
// EICAR as python's email package opens the mail, with "recabortfilebad"
// on; the clean twins arrive byte for byte as the server gave them.

#include <sstream>

#include "MailProxyFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace mailproxytest;

const char kScan[] =
    "<virusfilter>\nenable yes\nemailaction deleteitem\ninsertwarning yes\nrecabortfilebad yes\n</virusfilter>\n";

struct RoadCase {
    std::string name;
    bool virus;
    std::string mail;
    bool bareCr;  // holds a lone CR: an SMTP hop refuses it
};

class ScanRoads : public MailProxyTest {
protected:
    void SetUp() override {
        MailProxyTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        const std::string out = dir + "/cases";
        fs::create_directories(out);
        std::istringstream list(vxtest::RunCapture(RoadMails() + " make '" + out + "'"));
        for (std::string line; std::getline(list, line);) {
            std::istringstream words(line);
            std::string name, kind, bare;
            words >> name >> kind >> bare;
            cases.push_back({name, kind == "virus", mailtest::ReadFile(out + "/" + name + ".eml"), bare == "bare"});
        }
        ASSERT_GE(cases.size(), 40u);
    }
    static std::string RoadMails() { return std::string(VxPython()) + " '" + Script("road_mails.py") + "'"; }
    // "infected" or "clean" as python's email package opens text.
    std::string Check(const std::string& text) {
        mailtest::WriteFile(dir + "/check.eml", text);
        return vxtest::RunCapture(RoadMails() + " check '" + dir + "/check.eml'");
    }
    // got: the mail as the proxy delivered it; direct: as the server gives it.
    void Expect(const RoadCase& c, const std::string& got, const std::string& direct) {
        if (c.virus) {
            EXPECT_EQ(Check(direct), "infected\n") << c.name;
            EXPECT_EQ(Check(got), "clean\n") << c.name << "\n" << got.substr(0, 3000);
            EXPECT_NE(got.find("Subject: "), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(got, direct) << c.name;
        }
    }
    std::vector<std::string> Mails() const {
        std::vector<std::string> mails;
        for (const RoadCase& c : cases) mails.push_back(c.mail);
        return mails;
    }

    std::vector<RoadCase> cases;
};

TEST_F(ScanRoads, Pop3ThroughDovecot) {
    if (!HaveProgram("dovecot")) GTEST_SKIP() << "dovecot (dovecot-pop3d) is not installed";
    DovecotPeer dovecot(Mails());
    ASSERT_NE(dovecot.Pop3Port(), 0) << dovecot.peer->first;
    Serve("POP3", "ALLOWED_SERVERS 127.0.0.1:" + std::to_string(dovecot.Pop3Port()) + "\n", kScan);
    const auto fetch = [&](u16 to, const std::string& user, const std::string& out) {
        fs::create_directories(out);
        return vxtest::RunCapture(std::string(VxPython()) + " '" + Script("pop3_client.py") + "' " +
                                  std::to_string(to) + " '" + user + "' secret '" + out + "' 2>&1");
    };
    ASSERT_NE(fetch(dovecot.Pop3Port(), "alice", dir + "/direct").find("DONE"), std::string::npos);
    const std::string proxied =
        fetch(port, "alice#127.0.0.1:" + std::to_string(dovecot.Pop3Port()), dir + "/proxied");
    ASSERT_NE(proxied.find("DONE"), std::string::npos) << proxied << GwLog();
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string file = "/retr_" + std::to_string(i + 1) + ".eml";
        Expect(cases[i], mailtest::ReadFile(dir + "/proxied" + file), mailtest::ReadFile(dir + "/direct" + file));
    }
    EXPECT_NE(MailLog().find("not scanned"), std::string::npos);
}

TEST_F(ScanRoads, ImapThroughDovecot) {
    if (!HaveProgram("dovecot") || !fs::exists("/usr/lib/dovecot/imap"))
        GTEST_SKIP() << "dovecot-imapd is not installed";
    DovecotPeer dovecot(Mails());
    ASSERT_NE(dovecot.ImapPort(), 0) << dovecot.peer->first;
    Serve("IMAP", "ALLOWED_SERVERS 127.0.0.1:" + std::to_string(dovecot.ImapPort()) + "\n", kScan);
    std::vector<std::string> steps;
    for (size_t i = 0; i < cases.size(); ++i) steps.push_back("fetch:" + std::to_string(i + 1) + ":(BODY.PEEK[])");
    const auto fetch = [&](u16 to, const std::string& login, const std::string& out) {
        fs::create_directories(out);
        std::string command = std::string(VxPython()) + " '" + Script("imap_client.py") + "' " + std::to_string(to) +
                              " '" + login + "' secret '" + out + "'";
        for (const std::string& s : steps) command += " '" + s + "'";
        return vxtest::RunCapture(command + " 2>&1");
    };
    fetch(dovecot.ImapPort(), "alice", dir + "/direct");
    const std::string proxied = fetch(port, "alice#127.0.0.1:" + std::to_string(dovecot.ImapPort()), dir + "/proxied");
    EXPECT_EQ(proxied.find("ERROR"), std::string::npos) << proxied << GwLog();
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string file = "/" + std::to_string(i) + "_0.bin";
        const std::string direct = mailtest::ReadFile(dir + "/direct" + file);
        // dovecot keeps a mail as it came, but for its zero bytes.
        if (cases[i].mail.find('\0') == std::string::npos) {
            ASSERT_EQ(direct, cases[i].mail) << cases[i].name;
        }
        Expect(cases[i], mailtest::ReadFile(dir + "/proxied" + file), direct);
    }
}

TEST_F(ScanRoads, NntpThroughANewsServer) {
    std::string script = "send 200 news ready\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = dir + "/article" + std::to_string(i + 1) + ".txt";
        mailtest::WriteFile(path, DotStuffed(cases[i].mail));
        script += "expect\nsend 220 " + std::to_string(i + 1) + " <a" + std::to_string(i + 1) +
                  "@example.test> article\nsendfile " + path + "\n";
    }
    auto peer = LinePeer(script + "expect\nsend 205 bye\nclose\n");
    ASSERT_NE(peer->port, 0);
    Serve("NNTP", "NNTP_SERVER 127.0.0.1\nNNTP_SERVER_PORT " + std::to_string(peer->port) + "\n", kScan);
    LineClient c(port);
    ASSERT_EQ(c.Line(), "200 news ready");
    for (size_t i = 0; i < cases.size(); ++i) {
        c.Send("ARTICLE " + std::to_string(i + 1));
        const std::string got = c.Block();
        const std::string status = "220 " + std::to_string(i + 1) + " <a" + std::to_string(i + 1) + "@example.test> article";
        ASSERT_EQ(got.rfind(status + "\r\n", 0), 0u) << cases[i].name << ": " << got.substr(0, 200);
        // As the server sends it: a mail without a last line end gets one.
        Expect(cases[i], Unstuffed(got), Unstuffed(status + "\r\n" + DotStuffed(cases[i].mail)));
    }
    c.Send("QUIT");
    EXPECT_EQ(c.Line(), "205 bye");
}

TEST_F(ScanRoads, SmtpProxyToAnAiosmtpdSink) {
    if (!HaveProgram("swaks")) GTEST_SKIP() << "swaks is not installed";
    if (!PythonHas("aiosmtpd")) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    fs::create_directories(dir + "/sink");
    Peer sink({VxPython(), Script("smtp_sink.py"), dir + "/sink"});
    ASSERT_NE(sink.port, 0) << sink.first;
    Serve("SMTP", "SMTP_SERVER 127.0.0.1\nSMTP_SERVER_PORT " + std::to_string(sink.port) + "\n", kScan);
    // Each mail straight to the sink, then through the proxy. A mail with
    // a lone CR is refused by the proxy, as a relay refuses it; it is
    // neither stored nor held against the next one.
    int stored = 0;
    const auto swaks = [&](const RoadCase& c, u16 to) {
        return vxtest::RunCapture("swaks --server 127.0.0.1 --port " + std::to_string(to) +
                                  " --no-strip-from --from alice@example.test --to bob@example.test --ehlo client.test"
                                  " --timeout 120 --data '" + dir + "/cases/" + c.name + ".eml' 2>&1");
    };
    const auto send = [&](const RoadCase& c, u16 to) {
        const std::string sent = swaks(c, to);
        EXPECT_NE(sent.find("<-  250 OK stored"), std::string::npos) << c.name << "\n" << sent << GwLog();
        const std::string path = dir + "/sink/mail_" + std::to_string(++stored) + ".eml";
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(path); })) << c.name;
        return mailtest::ReadFile(path);
    };
    for (const RoadCase& c : cases) {
        if (c.bareCr) {
            const std::string sent = swaks(c, port);
            EXPECT_NE(sent.find("554 5.6.11 Bare CR or LF in message data not allowed"), std::string::npos)
                << c.name << "\n" << sent;
            continue;
        }
        const std::string direct = send(c, sink.port);
        Expect(c, send(c, port), direct);
    }
    EXPECT_FALSE(fs::exists(dir + "/sink/mail_" + std::to_string(stored + 1) + ".eml"));
}

}  // namespace
