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
// deviation two ways: duplicate, extended or continued boundaries (on a
// nested multipart too), a delimiter with more after it, lines that are no
// header in a header block (a word, a name with a blank, dashes, a quoted
// or an mbox From line), an mbox From line first, a lone CR or zero byte
// between two transfer encodings, a bare boundary in single quotes or with
// a blank, a type that only begins with "multipart", a quoted-printable
// "=" followed by a blank; of these also each part fetched alone.
// Through POP3 and IMAP (dovecot), NNTP (a scripted news server) and the
// transparent SMTP proxy (an aiosmtpd sink) each reaches the client without
// EICAR as python's email package opens the mail, with "recabortfilebad"
// on; the clean twins arrive byte for byte as the server gave them.

#include <set>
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

// Parts fetched on their own: BODY[n] and BODY[n.m] of every mail of the
// shapes of tolerated deviations, and the same of a mail that forwards it
// as message/rfc822 (its part 2, and that mail whole), through the proxy.
// A reader decodes a part by the header dovecot gives for it
// (BODY[n.MIME]): that header and the content the proxy delivered must
// hold no EICAR, in any reading; BINARY[n], decoded by dovecot, is refused
// or holds none either. Clean twins arrive byte for byte.
TEST_F(ScanRoads, ImapPartsThroughDovecot) {
    if (!HaveProgram("dovecot") || !fs::exists("/usr/lib/dovecot/imap"))
        GTEST_SKIP() << "dovecot-imapd is not installed";
    // The shapes from two_boundaries on, and the part headers with a lone
    // CR, a zero byte, two or a written transfer encoding, Base64 past its
    // padding.
    const std::set<std::string> more{"lone_cr_part_header", "nul_in_header",       "nul_in_part_header",
                                     "duplicate_encoding",  "base64_past_padding", "cte_quoted",
                                     "cte_comment"};
    std::vector<RoadCase> shapes;
    bool from = false;
    for (const RoadCase& c : cases) {
        from = from || c.name == "two_boundaries";
        const std::string base = c.name.size() > 6 && c.name.ends_with("_clean") ? c.name.substr(0, c.name.size() - 6) : c.name;
        // A multipart whose delimiters never come holds a file only as
        // python reads the whole mail; dovecot gives one empty part.
        if (base == "multipart_without_delimiters") continue;
        if (from || more.count(base) != 0) shapes.push_back(c);
    }
    ASSERT_GE(shapes.size(), 50u);
    std::vector<std::string> mails;
    for (const RoadCase& c : shapes) {
        mails.push_back(c.mail);
        mails.push_back(
            "From: Carol <carol@example.test>\r\nTo: bob@example.test\r\nSubject: forward\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"WRAP\"\r\n\r\n--WRAP\r\nContent-Type: text/plain\r\n\r\n"
            "Forwarded.\r\n--WRAP\r\nContent-Type: message/rfc822\r\n\r\n" + c.mail + "\r\n--WRAP--\r\n");
    }
    const std::vector<std::vector<std::string>> sections{{"1", "2", "3", "1.1", "1.2", "2.1", "2.2", "2.3"},
                                                         {"", "2", "2.1", "2.2", "2.3", "2.1.1", "2.1.2", "2.2.1", "2.2.2"}};
    DovecotPeer dovecot(mails);
    ASSERT_NE(dovecot.ImapPort(), 0) << dovecot.peer->first;
    Serve("IMAP", "ALLOWED_SERVERS 127.0.0.1:" + std::to_string(dovecot.ImapPort()) + "\n", kScan);
    // Per mail: its parts, their MIME headers, the parts decoded (the
    // whole forwarding mail too, which has no MIME header of its own).
    const auto items = [&](size_t mail, const char* item, const char* suffix) {
        std::string list;
        for (const std::string& s : sections[mail % 2]) {
            if (s.empty() && *suffix != 0) continue;
            list += std::string(list.empty() ? "" : " ") + item + "[" + s + suffix + "]";
        }
        return "items:" + std::to_string(mail + 1) + ":(" + list + ")";
    };
    const auto fetch = [&](u16 to, const std::string& login, const std::string& out, bool direct) {
        fs::create_directories(out);
        std::string command = std::string(VxPython()) + " '" + Script("imap_client.py") + "' " + std::to_string(to) +
                              " '" + login + "' secret '" + out + "'";
        // Steps 2i and 2i+1 of mail i: its parts, then their headers (from
        // dovecot) or the parts decoded (through the proxy).
        for (size_t i = 0; i < mails.size(); ++i)
            command += " '" + items(i, "BODY.PEEK", "") + "' '" +
                       (direct ? items(i, "BODY.PEEK", ".MIME") : items(i, "BINARY.PEEK", "")) + "'";
        return vxtest::RunCapture(command + " 2>&1");
    };
    const std::string direct = fetch(dovecot.ImapPort(), "alice", dir + "/direct", true);
    ASSERT_EQ(direct.find("ERROR"), std::string::npos) << direct;
    const std::string proxied = fetch(port, "alice#127.0.0.1:" + std::to_string(dovecot.ImapPort()), dir + "/proxied", false);
    // What a reader decodes of each part, from dovecot and through the
    // proxy, checked at once: from dovecot some part of every infected
    // mail gives EICAR, through the proxy none.
    std::vector<std::string> readerFiles;
    struct Reading {
        size_t mail;
        bool proxied;
        std::string label;
    };
    std::vector<Reading> readings;
    const auto reader = [&](size_t mail, bool viaProxy, const std::string& label, const std::string& text) {
        readerFiles.push_back(dir + "/reader" + std::to_string(readerFiles.size()) + ".eml");
        mailtest::WriteFile(readerFiles.back(), "MIME-Version: 1.0\r\n" + text);
        readings.push_back({mail, viaProxy, label + ":\n" + text.substr(0, 1500)});
    };
    for (size_t i = 0; i < mails.size(); ++i) {
        const RoadCase& c = shapes[i / 2];
        const size_t step = 2 * i;
        for (const std::string& s : sections[i % 2]) {
            const std::string body = "/" + std::to_string(step) + "_BODY[" + s + "].bin";
            const std::string label = c.name + (i % 2 ? " forwarded" : "") + " BODY[" + s + "]";
            if (!fs::exists(dir + "/direct" + body)) continue;
            const std::string direct = mailtest::ReadFile(dir + "/direct" + body);
            const std::string got = fs::exists(dir + "/proxied" + body) ? mailtest::ReadFile(dir + "/proxied" + body) : "";
            if (!c.virus) {
                EXPECT_TRUE(fs::exists(dir + "/proxied" + body)) << label << "\n" << proxied;
                EXPECT_EQ(got, direct) << label;
                continue;
            }
            const std::string header =
                s.empty() ? "" : mailtest::ReadFile(dir + "/direct/" + std::to_string(step + 1) + "_BODY[" + s + ".MIME].bin");
            reader(i, false, label, header + direct);
            reader(i, true, label, header + got);
            const std::string binary = dir + "/proxied/" + std::to_string(step + 1) + "_BINARY[" + s + "].bin";
            if (fs::exists(binary)) {
                EXPECT_EQ(mailtest::ReadFile(binary).find("EICAR"), std::string::npos) << label;
            }
        }
    }
    ASSERT_FALSE(readerFiles.empty());
    std::string command = RoadMails() + " check";
    for (const std::string& f : readerFiles) command += " '" + f + "'";
    std::istringstream verdicts(vxtest::RunCapture(command));
    std::vector<bool> directlyInfected(mails.size(), false);
    std::string verdict;
    for (const Reading& r : readings) {
        ASSERT_TRUE(std::getline(verdicts, verdict));
        if (r.proxied) {
            EXPECT_EQ(verdict, "clean") << r.label;
        } else if (verdict == "infected") {
            directlyInfected[r.mail] = true;
        }
    }
    for (size_t i = 0; i < mails.size(); ++i) {
        if (shapes[i / 2].virus) {
            EXPECT_TRUE(directlyInfected[i]) << shapes[i / 2].name << (i % 2 ? " forwarded" : "");
        }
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
