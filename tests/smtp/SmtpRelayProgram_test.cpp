// The whole relay in the built service program, in a network namespace of
// its own: swaks hands mails to the receiver (greylisting and SPF on, the
// SPF record served by dnsmasq), the scanner removes EICAR, and the sender
// delivers to an aiosmtpd sink on 127.0.0.1:25 over a static route, and to
// a sink on another host (a namespace behind a veth pair) over MX records
// from dnsmasq and over a domain's own address when it has no MX record; an
// MX, A or CNAME answer leading to this host is never connected to. Refusals of the sink give a retry file, a returned-mail notice
// (delivered back through the sink) and a wait file for one recipient.
// The virus warning goes to a sender whose SPF check passed, never to an
// unverified (possibly forged) one; a data line of the longest length the
// receiver takes arrives whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RelayProgramSupport.h"
#include "core/text/Base64.h"
#include "smtp/spool/SpoolFileName.h"
#include "support/CommandOutput.h"
#include "support/NetNamespace.h"
#include "support/ServiceProgram.h"
#include "support/SourceDir.h"

namespace {

using relaytest::Replace;

constexpr const char kPython[] = "/usr/bin/python3";
// The EICAR test file (written reversed so that no scanner takes this
// source for a virus).
std::string Eicar() {
    const std::string reversed = "*H+H$!ELIF-TSET-SURIVITNA-DRADNATS-RACIE$}7)CC7)^P(45XZP\\4[PA@%P!O5X";
    return std::string(reversed.rbegin(), reversed.rend());
}

std::string SmtpRelayRelayConfig() {
    std::string text(g_defaultConfigText, g_defaultConfigLength);
    text = Replace(text, "\tsmtp no\r\n", "\tsmtp yes\r\n");
    text = Replace(text, "\t\tip 0.0.0.0\r\n\t\tport 25\r\n", "\t\tip 127.0.0.1\r\n\t\tport 2525\r\n");
    text = Replace(text, "\t\t\tMINLASTSEEN 20\r\n", "\t\t\tMINLASTSEEN 6\r\n");
    // Every next hop is the sink on 127.0.0.1:25 (static routes without a
    // port, MX hosts); origin.test takes the returned-mail notices back.
    text = Replace(text, "\t<ROUTES>\r\n",
                   "\t<ROUTES>\r\n"
                   "\t\t000 @static.test simplescan static 127.0.0.1 greylist spf1\r\n"
                   "\t\t001 @mx.test simplescan MX\r\n"
                   "\t\t002 @nomx.test simplescan MX\r\n"
                   "\t\t003 @out.test simplescan static 127.0.0.1\r\n"
                   "\t\t004 @origin.test simplescan static 127.0.0.1\r\n"
                   "\t\t005 @pass.example simplescan static 127.0.0.1\r\n"
                   "\t\t006 @mxlo.test simplescan MX\r\n"
                   "\t\t007 @alo.test simplescan MX\r\n"
                   "\t\t008 @cnlo.test simplescan MX\r\n"
                   "\t\t009 @lan.test simplescan static mta.lan.test\r\n"
                   "\t\t010 @mxname.test simplescan MX\r\n");
    text = Replace(text, "\t<SEND>\r\n", "\t<SEND>\r\n\t\tdns1 127.0.0.1\r\n");
    // The first scan setting (simplescan) warns senders.
    text = Replace(text, "\t\t\t\tsendwarningtosender no\r\n", "\t\t\t\tsendwarningtosender yes\r\n");
    return text;
}

std::string Base64(const std::string& data) {
    std::vector<char> out((data.size() + 2) / 3 * 4 + 1);
    EncodeBase64(data.data(), static_cast<u32>(data.size()), out.data());
    return out.data();
}

std::string EicarMail() {
    return "From: a@pass.example\r\nTo: u@static.test\r\nSubject: with a virus\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain\r\n\r\nclean text\r\n"
           "--b1\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
           "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n" +
           Base64(Eicar()) + "\r\n--b1--\r\n";
}

bool WaitUntil(const std::function<bool()>& done, int seconds = 90) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class SmtpRelayProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/swaks", X_OK) != 0 || access("/usr/bin/sqlite3", X_OK) != 0 ||
            access(relaytest::kDnsmasq, X_OK) != 0)
            GTEST_SKIP() << "swaks, sqlite3 or dnsmasq is not installed (tools/install-deps.sh)";
        std::string out;
        if (RunCommandOutput(std::string(kPython) + " -c 'import aiosmtpd' 2>&1", &out) != 0)
            GTEST_SKIP() << "python3-aiosmtpd is not installed (tools/install-deps.sh)";
        tree.WriteText(tree.dir.path / "conf" / "vigilox.conf", config);
        StartIsolated(&c, "/", false);
        ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << MailLog();
        if (fs::read_symlink("/proc/self/ns/net") == fs::read_symlink("/proc/" + std::to_string(c.pid) + "/ns/net")) {
            kill(c.pid, SIGTERM);
            c.WaitExit();
            c.pid = -1;
            GTEST_SKIP() << "no network namespace of its own for the program";
        }
        ASSERT_TRUE(c.WaitFor("SMTP-Forwarder listening on 127.0.0.1:2525")) << MailLog();
        dns = std::make_unique<relaytest::NamespaceDnsmasq>(
            c.pid, std::vector<std::string>{"--txt-record=pass.example,v=spf1 ip4:127.0.0.1 -all",
                                            "--mx-host=mx.test,mail.mx.test,10", "--host-record=mail.mx.test,10.77.0.2",
                                            "--host-record=nomx.test,10.77.0.2", "--local=/nomx.test/",
                                            // Answers that lead to this host.
                                            "--mx-host=mxlo.test,lo.mxlo.test,10",
                                            "--host-record=lo.mxlo.test,127.0.0.1", "--host-record=alo.test,127.0.0.1",
                                            "--local=/alo.test/", "--cname=cnlo.test,lo.mxlo.test",
                                            // The administrator's mail server on this host, by name, and
                                            // a recipient's domain whose MX gives that same name.
                                            "--host-record=mta.lan.test,127.0.0.1",
                                            "--mx-host=mxname.test,mta.lan.test,10",
                                            "--ptr-record=1.0.0.127.in-addr.arpa,localhost"});
        ASSERT_TRUE(dns->ready) << "dnsmasq did not start";
        sinkDir = (tree.dir.path / "sink").string();
        // The long-line test sends lines of 8,188 bytes through the sink.
        setenv("VX_SINK_LINE_LIMIT", "16384", 1);
        fs::create_directories(sinkDir);
        StartInNamespaceOf(&sink, c.pid, {kPython, VxSourcePath("tests/peers/smtp_sink.py"), "25", sinkDir});
        ASSERT_TRUE(sink.WaitFor("listening", 30)) << sink.text;
    }
    void TearDown() override {
        if (sink.pid > 0) {
            kill(sink.pid, SIGTERM);
            sink.WaitExit();
        }
        dns.reset();
        if (c.pid <= 0) return;
        kill(c.pid, SIGTERM);
        const int status = c.WaitExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << MailLog();
    }
    std::string Swaks(const std::string& args) {
        std::string out;
        InNamespaceOf(c.pid, [&] { RunCommandOutput("swaks --server 127.0.0.1 --port 2525 " + args + " 2>&1", &out); });
        return out;
    }
    // The messages the sink stored whose envelope names rcpt.
    // Sends the mails in one smtplib session from b@origin.test, mail i to
    // <prefix>i@out.test; python's output ("sent\n" when all were taken).
    std::string SendMails(const std::string& prefix, const std::vector<std::string>& mails) {
        const std::string script = (tree.dir.path / "send_mails.py").string();
        tree.WriteText(script,
                       "import smtplib, sys\n"
                       "s = smtplib.SMTP('127.0.0.1', 2525, timeout=120)\n"
                       "for i, path in enumerate(sys.argv[2:]):\n"
                       "    s.sendmail('b@origin.test', [sys.argv[1] + '%d@out.test' % i], open(path, 'rb').read())\n"
                       "s.quit()\n"
                       "print('sent')\n");
        std::string args = " " + prefix;
        for (size_t i = 0; i < mails.size(); ++i) {
            const std::string path = (tree.dir.path / (prefix + std::to_string(i) + ".eml")).string();
            tree.WriteText(path, mails[i]);
            args += " " + path;
        }
        std::string out;
        InNamespaceOf(c.pid, [&] { RunCommandOutput(std::string(kPython) + " " + script + args + " 2>&1", &out); });
        return out;
    }
    // Waits until mail i of count reached <prefix>i@out.test for every i and
    // the queues are empty.
    bool AllReceived(const std::string& prefix, size_t count) {
        return WaitUntil([&] {
            for (size_t i = 0; i < count; ++i)
                if (Received(prefix + std::to_string(i) + "@out.test").empty()) return false;
            return QueueEmpty();
        });
    }
    std::vector<std::string> Received(const std::string& rcpt) {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(sinkDir)) {
            if (e.path().extension() != ".eml") continue;
            const std::string text = tree.Read(fs::relative(e.path(), tree.dir.path).c_str());
            if (text.find("RCPT TO:<" + rcpt + ">\r\n") != std::string::npos) found.push_back(text);
        }
        return found;
    }
    // The files of the send queue with the state and retry count.
    std::vector<std::string> Queued(const char* state, u32 retries) {
        std::vector<std::string> files;
        const fs::path out = tree.dir.path / "mail" / "out";
        if (!fs::is_directory(out)) return files;
        for (const auto& e : fs::directory_iterator(out)) {
            SpoolFileName name;
            if (name.Parse(e.path().filename().c_str()) && name.StateIs(state) && name.retries == retries)
                files.push_back(e.path().string());
        }
        return files;
    }
    bool QueueEmpty() {
        for (const char* folder : {"scan", "out"}) {
            const fs::path dir = tree.dir.path / "mail" / folder;
            if (fs::is_directory(dir) && !fs::is_empty(dir)) return false;
        }
        return true;
    }
    // The relay's mail log, for failure messages.
    std::string MailLog() {
        std::string text;
        const fs::path log = tree.dir.path / "log";
        if (fs::is_directory(log))
            for (const auto& e : fs::recursive_directory_iterator(log))
                if (e.is_regular_file() && e.path().string().find("mail") != std::string::npos)
                    text += ReadPath(e.path().string());
        return text;
    }
    std::string ReadPath(const std::string& path) { return tree.Read(fs::relative(path, tree.dir.path).c_str()); }

    std::string config = SmtpRelayRelayConfig();
    InstallTree tree;
    Child c;
    Child sink;
    std::unique_ptr<relaytest::NamespaceDnsmasq> dns;
    std::string sinkDir;
};

TEST_F(SmtpRelayProgram, GreylistedSpfCheckedScannedMailArrivesOnceWithoutItsBlock) {
    const std::string data = (tree.dir.path / "eicar.eml").string();
    tree.WriteText(data, EicarMail());
    const std::string args = "--from a@pass.example --to u@static.test --data " + data;
    const std::string first = Swaks(args);
    ASSERT_NE(first.find("<** 451 Greylisting active"), std::string::npos) << first;
    // The minimum wait, without sleeping through it: the row is aged.
    const std::string db = (tree.dir.path / "store" / "smtp.sqlite3").string();
    std::string rows;
    ASSERT_EQ(RunCommandOutput("sqlite3 " + db + " \"UPDATE greylist SET timestamp = datetime(timestamp, '-7 seconds');\"",
                               &rows),
              0);
    const std::string second = Swaks(args);
    ASSERT_TRUE(std::regex_search(second, std::regex("<- {1,2}250 OK [0-9a-f]{8}@"))) << second;

    ASSERT_TRUE(WaitUntil([&] { return !Received("u@static.test").empty() && QueueEmpty(); })) << MailLog();
    const std::vector<std::string> got = Received("u@static.test");
    ASSERT_EQ(got.size(), 1u);
    const std::string& mail = got[0];
    EXPECT_EQ(mail.rfind("MAIL FROM:<a@pass.example>\r\nRCPT TO:<u@static.test>\r\n\r\nReceived: from ", 0), 0u)
        << mail.substr(0, 300);
    EXPECT_EQ(mail.find("END-POSTVELD-HEADER"), std::string::npos);
    EXPECT_EQ(mail.find("FROM-HOST-"), std::string::npos);
    EXPECT_NE(mail.find("Received-SPF: pass (127.0.0.1 is a permitted sender for pass.example)"), std::string::npos)
        << mail;
    EXPECT_NE(mail.find("clean text"), std::string::npos);
    EXPECT_EQ(mail.find(Base64(Eicar()).substr(0, 40)), std::string::npos) << "EICAR removed";

    // The sender's domain named the client as its own: it is warned.
    ASSERT_TRUE(WaitUntil([&] { return !Received("a@pass.example").empty(); })) << MailLog();
    EXPECT_NE(Received("a@pass.example")[0].find("ZORVEK Kestrane found a virus in your mail"), std::string::npos);
    EXPECT_NE(MailLog().find("send warning message to a@pass.example"), std::string::npos) << MailLog();
}

TEST_F(SmtpRelayProgram, AnUnverifiedSenderGetsNoVirusWarning) {
    // out.test has no SPF check: the envelope sender may be anyone's.
    const std::string data = (tree.dir.path / "eicar.eml").string();
    tree.WriteText(data, EicarMail());
    const std::string sent = Swaks("--from victim@origin.test --to u@out.test --data " + data);
    ASSERT_TRUE(std::regex_search(sent, std::regex("<- {1,2}250 OK "))) << sent;
    ASSERT_TRUE(WaitUntil([&] { return !Received("u@out.test").empty() && QueueEmpty(); })) << MailLog();
    EXPECT_EQ(Received("u@out.test")[0].find(Base64(Eicar()).substr(0, 40)), std::string::npos) << "EICAR removed";
    EXPECT_TRUE(Received("victim@origin.test").empty());
    EXPECT_NE(MailLog().find("no warning message to victim@origin.test: the sender is not verified (SPF result "
                             "nospf, not pass)"),
              std::string::npos)
        << MailLog();
    EXPECT_EQ(MailLog().find("send warning message to victim@origin.test"), std::string::npos);
}

TEST_F(SmtpRelayProgram, ADataLineOfTheLongestLengthArrivesWhole) {
    const std::string line(8188, 'x');
    const std::string dotted = "." + std::string(8187, 'y');
    const std::string data = (tree.dir.path / "long.eml").string();
    tree.WriteText(data, "Subject: long lines\r\n\r\n" + line + "\r\n" + dotted + "\r\nend\r\n");
    const std::string sent = Swaks("--from b@origin.test --to long@out.test --data " + data);
    ASSERT_TRUE(std::regex_search(sent, std::regex("<- {1,2}250 OK "))) << sent.substr(0, 2000);
    ASSERT_TRUE(WaitUntil([&] { return !Received("long@out.test").empty(); })) << MailLog();
    const std::string mail = Received("long@out.test")[0];
    EXPECT_NE(mail.find("\r\n" + line + "\r\n" + dotted + "\r\nend\r\n"), std::string::npos)
        << mail.substr(0, 400);
}

// The sender reads a mail from its spool file in blocks of 64 KiB into a
// buffer that later mails reuse. Mails whose first block ends inside a run
// of "." lines (before the dot, between CR and LF, after LF) or in their
// last CR LF, a long one and then a short one arrive byte for byte as
// python's smtplib sent them (it stuffs the dots, the aiosmtpd sink removes
// them), behind the relay's trace lines.
TEST_F(SmtpRelayProgram, MailsAroundTheSendersBlockSizeArriveByteForByte) {
    const auto send = [&](const std::vector<std::string>& contents) { return SendMails("blk", contents); };
    // What the sink stored of the mail to rcpt after the envelope lines.
    const auto stored = [&](const std::string& rcpt) {
        const std::vector<std::string> got = Received(rcpt);
        if (got.size() != 1) return std::string();
        return got[0].substr(got[0].find("\r\n\r\n") + 4);
    };
    ASSERT_EQ(send({"Subject: probe\r\n\r\nx\r\n"}), "sent\n");
    ASSERT_TRUE(WaitUntil([&] { return !stored("blk0@out.test").empty() && QueueEmpty(); })) << MailLog();
    // The relay's trace lines come first in the sender's first block.
    const size_t trace = stored("blk0@out.test").find("Subject: probe\r\n");
    ASSERT_NE(trace, std::string::npos);
    ASSERT_LT(trace, 1000u);
    for (const auto& e : fs::directory_iterator(sinkDir)) fs::remove(e.path());

    constexpr size_t kBlock = 65536;
    // A mail of total bytes with its trace lines: filler lines to 2,000
    // bytes before the first block's end, then "." lines, the last line of
    // two to four dots; shift moves where the block ends in the dot lines.
    const auto dotted = [&](size_t total, size_t shift) {
        std::string m = "Subject: block" + std::string(shift, 'x') + "\r\n\r\n";
        while (trace + m.size() + 12 <= kBlock - 2000) m += "abcdefghij\r\n";
        while (trace + m.size() + 3 + 4 <= total) m += ".\r\n";
        m += std::string(total - trace - m.size() - 2, '.') + "\r\n";
        return m;
    };
    std::vector<std::string> mails;
    for (size_t shift = 0; shift < 3; ++shift) mails.push_back(dotted(kBlock + 300, shift));
    for (size_t total : {kBlock - 1, kBlock, kBlock + 1, kBlock + 2}) mails.push_back(dotted(total, 0));
    std::string longMail = "Subject: long\r\n\r\n";
    for (size_t i = 0; longMail.size() < 3 * kBlock + 777; ++i)
        longMail += (i % 3 == 0 ? "." : "") + std::to_string(i * 7919) + std::string(i % 90, 'q') + "\r\n";
    mails.push_back(longMail);
    mails.push_back("Subject: short\r\n\r\n.\r\n");
    ASSERT_EQ(send(mails), "sent\n");
    ASSERT_TRUE(AllReceived("blk", mails.size())) << MailLog();
    for (size_t i = 0; i < mails.size(); ++i) {
        const std::string got = stored("blk" + std::to_string(i) + "@out.test");
        ASSERT_GE(got.size(), trace) << i;
        EXPECT_TRUE(got.substr(trace) == mails[i])
            << "mail " << i << ": " << got.size() - trace << " bytes arrived of " << mails[i].size();
    }
}

TEST_F(SmtpRelayProgram, LargeBodiesAreScannedToTheirLastByte) {
    // Text lines to size bytes, a "." line now and then; the virus on the
    // last line when given.
    const auto lines = [](size_t size, bool virus) {
        std::string text;
        for (size_t i = 0; text.size() + 160 <= size; ++i)
            text += (i % 50 == 0 ? "." : "l") + std::string(77, 'x') + "\r\n";
        text += std::string(size - text.size() - 2 - (virus ? Eicar().size() : 0), 'y');
        return text + (virus ? Eicar() : "") + "\r\n";
    };
    const std::string head = "Subject: large\r\n\r\n";
    const std::string clean = head + lines(1 << 20, false);
    // The attachment's base64 in lines of 76 characters; the virus at its end.
    const std::string encoded = Base64(std::string(700000, 'p') + Eicar());
    std::string attachment;
    for (size_t at = 0; at < encoded.size(); at += 76) attachment += encoded.substr(at, 76) + "\r\n";
    const std::vector<std::string> mails = {
        head + lines(1 << 20, true),
        head + lines(512 * 1024 - 1, true),
        head + lines(512 * 1024 + 1, true),
        "Subject: att\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain\r\n\r\nclean text\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" + attachment + "--b1--\r\n",
        clean,
    };
    ASSERT_EQ(SendMails("big", mails), "sent\n");
    const auto rcpt = [](size_t i) { return "big" + std::to_string(i) + "@out.test"; };
    ASSERT_TRUE(AllReceived("big", mails.size())) << MailLog();
    for (size_t i = 0; i + 1 < mails.size(); ++i) {
        const std::string got = Received(rcpt(i))[0];
        EXPECT_EQ(got.find(Eicar()), std::string::npos) << "mail " << i;
        EXPECT_EQ(got.find("cHBwcHBw"), std::string::npos) << "mail " << i << ": the attachment went";
    }
    const std::string got = Received(rcpt(mails.size() - 1))[0];
    const size_t at = got.find("Subject: large\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(got.substr(at) == clean) << got.size() - at << " bytes arrived of " << clean.size();
}

TEST_F(SmtpRelayProgram, MxRoutesGoToTheMxHostOrToTheDomainsOwnAddress) {
    // The mail host: a sink on 10.77.0.2 in a namespace behind a veth pair.
    Namespace far;
    if (!far.Make()) GTEST_SKIP() << "network namespaces cannot be made here";
    Child link;
    StartInNamespaceOf(&link, c.pid,
                       {"sh", "-c",
                        "ip link add vxa type veth peer name vxb netns " + std::to_string(far.holder.pid) +
                            " && ip addr add 10.77.0.1/24 dev vxa && ip link set vxa up"});
    const int linked = link.WaitExit();
    if (!WIFEXITED(linked) || WEXITSTATUS(linked) != 0) GTEST_SKIP() << "no veth pair: " << link.text;
    ASSERT_TRUE(far.Run({"ip", "addr", "add", "10.77.0.2/24", "dev", "vxb"}));
    ASSERT_TRUE(far.Run({"ip", "link", "set", "vxb", "up"}));
    const std::string farDir = (tree.dir.path / "far-sink").string();
    fs::create_directories(farDir);
    setenv("VX_SINK_ADDRESS", "10.77.0.2", 1);
    Child farSink;
    StartInNamespaceOf(&farSink, far.holder.pid, {kPython, VxSourcePath("tests/peers/smtp_sink.py"), "25", farDir});
    unsetenv("VX_SINK_ADDRESS");
    ASSERT_TRUE(farSink.WaitFor("listening", 30)) << farSink.text;
    struct Stop {
        Child& sink;
        ~Stop() {
            kill(sink.pid, SIGTERM);
            sink.WaitExit();
        }
    } stop{farSink};
    const auto farReceived = [&](const std::string& rcpt) {
        size_t found = 0;
        for (const auto& e : fs::directory_iterator(farDir))
            if (e.path().extension() == ".eml" && ReadPath(e.path().string()).find("RCPT TO:<" + rcpt + ">\r\n") !=
                                                      std::string::npos)
                ++found;
        return found;
    };

    for (const char* rcpt : {"v@mx.test", "w@nomx.test"}) {
        const std::string sent = Swaks(std::string("--from b@origin.test --to ") + rcpt);
        EXPECT_TRUE(std::regex_search(sent, std::regex("<- {1,2}250 OK "))) << sent;
    }
    ASSERT_TRUE(WaitUntil([&] { return farReceived("v@mx.test") != 0 && farReceived("w@nomx.test") != 0; }))
        << MailLog();
    EXPECT_TRUE(WaitUntil([&] { return QueueEmpty(); }));
    EXPECT_EQ(farReceived("v@mx.test"), 1u);
    EXPECT_EQ(farReceived("w@nomx.test"), 1u);
}

// The recipient's domain leads to this host - an MX host, the domain's
// own address without MX, a CNAME - at 127.0.0.1:25, where another
// program's mail server (the sink) listens: nothing is connected to, each
// mail waits for its next attempt, and the mail log names the target.
TEST_F(SmtpRelayProgram, MxAnswersLeadingToThisHostAreNeverConnectedTo) {
    for (const char* rcpt : {"root@mxlo.test", "root@alo.test", "root@cnlo.test"}) {
        const std::string sent = Swaks(std::string("--from b@origin.test --to ") + rcpt);
        EXPECT_TRUE(std::regex_search(sent, std::regex("<- {1,2}250 OK "))) << sent;
    }
    ASSERT_TRUE(WaitUntil([&] { return Queued("wait", 1).size() == 3; })) << MailLog();
    for (const char* rcpt : {"root@mxlo.test", "root@alo.test", "root@cnlo.test"})
        EXPECT_TRUE(Received(rcpt).empty()) << rcpt;
    const std::string log = MailLog();
    for (const char* rcpt : {"root@mxlo\\.test", "root@alo\\.test", "root@cnlo\\.test"})
        EXPECT_TRUE(std::regex_search(log, std::regex(std::string("To=\"") + rcpt +
                                                      "\", Server=\"[^\"]+\", Temporary-Error=\"mail host [^ ]+ of the "
                                                      "recipient's domain leads to 127\\.0\\.0\\.1:25 on this host")))
            << rcpt << "\n" << log;
}

// A static route names the mail server on this host by name; a mail
// delivered there leaves its connection open for the next one. A
// recipient's MX giving that same name must not ride on it: the MX host is
// refused as if no connection were open, and the static route still works.
TEST_F(SmtpRelayProgram, MxNamingAStaticRoutesHostDoesNotReuseItsConnection) {
    std::string sent = Swaks("--from b@origin.test --to u@lan.test");
    EXPECT_TRUE(std::regex_search(sent, std::regex("<- {1,2}250 OK "))) << sent;
    ASSERT_TRUE(WaitUntil([&] { return !Received("u@lan.test").empty(); })) << MailLog();
    // Within the idle connection's lifetime (seconds).
    sent = Swaks("--from b@origin.test --to root@mxname.test");
    EXPECT_TRUE(std::regex_search(sent, std::regex("<- {1,2}250 OK "))) << sent;
    ASSERT_TRUE(WaitUntil([&] { return Queued("wait", 1).size() == 1 || !Received("root@mxname.test").empty(); }))
        << MailLog();
    EXPECT_TRUE(Received("root@mxname.test").empty()) << MailLog();
    EXPECT_TRUE(std::regex_search(MailLog(), std::regex("To=\"root@mxname\\.test\", Server=\"[^\"]+\", Temporary-Error="
                                                        "\"mail host mta\\.lan\\.test of the recipient's domain "
                                                        "leads to 127\\.0\\.0\\.1:25 on this host")))
        << MailLog();
}

TEST_F(SmtpRelayProgram, RefusalsGiveARetryFileANoticeAndAWaitFileForOneRecipient) {
    const time_t before = time(nullptr);
    // 451 to MAIL FROM: the whole mail waits for its next attempt.
    std::string sent = Swaks("--from tempfail@origin.test --to x@out.test");
    EXPECT_TRUE(std::regex_search(sent, std::regex("<- {1,2}250 OK "))) << sent;
    ASSERT_TRUE(WaitUntil([&] { return Queued("wait", 1).size() == 1; })) << MailLog();
    std::string retry = Queued("wait", 1)[0];
    SpoolFileName name;
    ASSERT_TRUE(name.Parse(fs::path(retry).filename().c_str()));
    struct tm when = {};
    when.tm_year = name.time.wYear - 1900;
    when.tm_mon = name.time.wMonth - 1;
    when.tm_mday = name.time.wDay;
    when.tm_hour = name.time.wHour;
    when.tm_min = name.time.wMinute;
    when.tm_sec = name.time.wSecond;
    when.tm_isdst = -1;
    EXPECT_GE(mktime(&when), before + 5 * 60 - 2) << retry;
    EXPECT_NE(ReadPath(retry).find("MAIL-FROM:tempfail@origin.test"), std::string::npos);
    fs::remove(retry);

    // 550 for the only recipient: a delivery-error notice, which the relay
    // delivers to the sender through the sink.
    sent = Swaks("--from b@origin.test --to reject@out.test");
    EXPECT_TRUE(std::regex_search(sent, std::regex("<- {1,2}250 OK "))) << sent;
    ASSERT_TRUE(WaitUntil([&] { return !Received("b@origin.test").empty(); })) << MailLog();
    const std::string notice = Received("b@origin.test")[0];
    EXPECT_EQ(notice.rfind("MAIL FROM:<>\r\n", 0), 0u) << notice;
    EXPECT_NE(notice.find("Subject: Returned mail: delivery error"), std::string::npos) << notice;
    EXPECT_NE(notice.find("550 5.1.1 no such user"), std::string::npos) << notice;

    // 452 for one of two: the other gets the mail, a wait file keeps the one.
    sent = Swaks("--from c@origin.test --to ok@out.test,full@out.test");
    EXPECT_TRUE(std::regex_search(sent, std::regex("<- {1,2}250 OK "))) << sent;
    ASSERT_TRUE(WaitUntil([&] { return !Received("ok@out.test").empty() && Queued("wait", 1).size() == 1; }))
        << MailLog();
    EXPECT_EQ(Received("ok@out.test")[0].find("full@out.test>"), std::string::npos);
    retry = ReadPath(Queued("wait", 1)[0]);
    EXPECT_NE(retry.find("RCPT-TO:full@out.test\r\n"), std::string::npos) << retry;
    EXPECT_EQ(retry.find("RCPT-TO:ok@out.test"), std::string::npos) << retry;
    EXPECT_NE(retry.find("MAIL-FROM:c@origin.test\r\n"), std::string::npos) << retry;
}

// The gateway's own mail goes through the messenger's mail server, here
// the sink; what cannot be opened counts as bad ("recabortfilebad").
class SmtpRelayProgramStrict : public SmtpRelayProgram {
protected:
    SmtpRelayProgramStrict() {
        config = Replace(config, "\t#smtpserver mail.example.com\r\n", "\tsmtpserver 127.0.0.1\r\n");
        config = Replace(config, "\t\t\t\trecabortfilebad no\r\n", "\t\t\t\trecabortfilebad yes\r\n");
    }
};

// The mails of road_mails.py (python's email package): EICAR in a uuencoded
// block of a text part, in a message/partial holding the whole message, in
// the first of two fragments and seven forwarded messages deep leaves the
// relay without EICAR as python opens the mail; the clean twins arrive as
// they were sent, behind the relay's trace lines.
TEST_F(SmtpRelayProgramStrict, HiddenVirusesAreRemovedCleanTwinsArriveUnchanged) {
    const std::string road = std::string(kPython) + " '" + VxSourcePath("tests/mailproxy/road_mails.py") + "'";
    const std::string cases = (tree.dir.path / "cases").string();
    fs::create_directories(cases);
    std::string list;
    ASSERT_EQ(RunCommandOutput(road + " make '" + cases + "'", &list), 0);
    std::istringstream lines(list);
    std::vector<std::pair<std::string, bool>> sent;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, kind, bare;
        words >> name >> kind >> bare;
        const std::string to = name + "@out.test";
        // An mbox "From " line at the top goes as it stands.
        const std::string transcript =
            Swaks("--no-strip-from --from a@origin.test --to " + to + " --data '" + cases + "/" + name + ".eml'");
        // A mail with a lone CR is refused as it stands, infected or clean.
        if (bare == "bare") {
            EXPECT_NE(transcript.find("554 5.6.11 Bare CR or LF in message data not allowed"), std::string::npos)
                << name << "\n" << transcript;
            continue;
        }
        EXPECT_TRUE(std::regex_search(transcript, std::regex("<- {1,2}250 OK [0-9a-f]{8}@"))) << transcript;
        sent.emplace_back(name, kind == "virus");
    }
    ASSERT_GE(sent.size(), 9u);
    for (const auto& [caseName, virus] : sent) {
        const std::string to = caseName + "@out.test";
        ASSERT_TRUE(WaitUntil([&] { return !Received(to).empty(); })) << caseName << "\n" << MailLog();
        const std::string got = Received(to)[0];
        const std::string original = ReadPath(cases + "/" + caseName + ".eml");
        if (!virus) {
            EXPECT_NE(got.find("\r\n\r\nReceived: from "), std::string::npos) << caseName;
            // As sent, up to the line break the client puts before ".".
            const size_t at = got.find(original);
            EXPECT_TRUE(at != std::string::npos && got.size() - at - original.size() <= 2) << caseName << "\n" << got;
            continue;
        }
        // The message as the sink took it, without its envelope lines.
        const std::string message = (tree.dir.path / "got.eml").string();
        tree.WriteText(message, got.substr(got.find("\r\n\r\n") + 4));
        std::string verdict;
        RunCommandOutput(road + " check '" + cases + "/" + caseName + ".eml'", &verdict);
        EXPECT_EQ(verdict, "infected\n") << caseName;
        RunCommandOutput(road + " check '" + message + "'", &verdict);
        EXPECT_EQ(verdict, "clean\n") << caseName << "\n" << got.substr(0, 3000);
    }
    const std::string log = MailLog();
    EXPECT_NE(log.find("found=not scanned,sigid=0,signame=\"nested too deep\",drop-part"), std::string::npos) << log;
    EXPECT_NE(log.find("found=not scanned,sigid=0,signame=\"message fragment\",drop-part"), std::string::npos);
}

// Mail to the gateway's postmaster is taken whatever the case and whether
// or not the domain is given, and without a route of its own goes where the
// gateway's own mail goes: the messenger's mail server.
TEST_F(SmtpRelayProgramStrict, PostmasterIsTakenAndGoesThroughTheMessengersServer) {
    const std::string probe = Swaks("--quit-after CONNECT");
    std::smatch greeting;
    ASSERT_TRUE(std::regex_search(probe, greeting, std::regex("<-  220 ([^ ]+) "))) << probe;
    const std::string host = greeting[1];
    for (const std::string& to : {std::string("postmaster"), std::string("PostMaster@") + host}) {
        const std::string transcript = Swaks("--from a@origin.test --to '" + to + "' --header 'Subject: to " + to + "'");
        EXPECT_TRUE(std::regex_search(transcript, std::regex("<- {1,2}250 OK - Recipient <"))) << transcript;
        EXPECT_TRUE(std::regex_search(transcript, std::regex("<- {1,2}250 OK [0-9a-f]{8}@"))) << transcript;
    }
    const std::string postmaster = "postmaster@" + host;
    ASSERT_TRUE(WaitUntil([&] { return Received(postmaster).size() == 2; })) << MailLog();
    for (const std::string& mail : Received(postmaster)) EXPECT_NE(mail.find("Subject: to "), std::string::npos);
    // Anyone else's postmaster follows the routes as before.
    const std::string other = Swaks("--from a@origin.test --to postmaster@elsewhere.test");
    EXPECT_NE(other.find("<** 550 invalid name (no route)"), std::string::npos) << other;
}

}  // namespace
