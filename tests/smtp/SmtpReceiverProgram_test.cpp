// The built service program runs the SMTP relay's receiver: swaks delivers
// into the spool (plain and with STARTTLS on a certificate of the store),
// greylisting refuses and then passes, the connection limit answers 421
// (counting live sessions only: a sequential client is never refused),
// 2,000 simultaneous connects are all greeted, and a reload moves the
// listener. The program runs in a network namespace
// of its own; the clients join it. Received mails are scanned and their
// delivery is tried once; they are read where they then wait.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "RelayProgramSupport.h"
#include "support/BoundConnect.h"
#include "support/CommandOutput.h"
#include "support/ServiceProgram.h"

namespace {

using relaytest::Replace;

// The factory configuration with the relay on 127.0.0.1:port, three inbound
// routes (example.test greylisted), at most maxConnections connections.
// The next hop is a closed port that no listener moves onto, so a delivery
// attempt never loops back into the relay and takes a connection slot.
std::string SmtpReceiverRelayConfig(u32 port, const char* ip = "127.0.0.1", u32 maxConnections = 2) {
    std::string text(g_defaultConfigText, g_defaultConfigLength);
    text = Replace(text, "\tsmtp no\r\n", "\tsmtp yes\r\n");
    text = Replace(text, "\t\tip 0.0.0.0\r\n\t\tport 25\r\n", std::string("\t\tip ") + ip + "\r\n\t\tport " +
                                                                   std::to_string(port) + "\r\n");
    text = Replace(text, "\t\tmax_connections 50\r\n\t\t# delay",
                   "\t\tmax_connections " + std::to_string(maxConnections) + "\r\n\t\t# delay");
    text = Replace(text, "\t\t\tMINLASTSEEN 20\r\n", "\t\t\tMINLASTSEEN 6\r\n");
    text = Replace(text, "\t<ROUTES>\r\n",
                   "\t<ROUTES>\r\n\t\t000 @example.test simplescan static 127.0.0.1:2599 greylist\r\n"
                   "\t\t001 @plain.test simplescan static 127.0.0.1:2599\r\n"
                   "\t\t002 @spf.test simplescan static 127.0.0.1:2599 spf1\r\n");
    // SPF look-ups go to the namespace's own name server.
    text = Replace(text, "\t<SEND>\r\n", "\t<SEND>\r\n\t\tdns1 127.0.0.1\r\n");
    return text;
}

bool HaveTools() {
    return access("/usr/bin/swaks", X_OK) == 0 && access("/usr/bin/openssl", X_OK) == 0 &&
           access("/usr/bin/sqlite3", X_OK) == 0;
}

class SmtpReceiverProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTools()) GTEST_SKIP() << "swaks, openssl or sqlite3 is not installed";
        tree.WriteText(tree.dir.path / "conf" / "vigilox.conf", SmtpReceiverRelayConfig(2525, "127.0.0.1", maxConnections));
        // A server identity in the certificate store.
        fs::create_directories(tree.dir.path / "conf" / "certs");
        const std::string certs = (tree.dir.path / "conf" / "certs").string();
        std::string out;
        ASSERT_EQ(RunCommandOutput("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=gw.example.test -keyout " +
                                       certs + "/mail.key -out " + certs + "/mail.crt 2>&1",
                                   &out),
                  0)
            << out;
        StartIsolated(&c, "/", false);
        ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
        if (fs::read_symlink("/proc/self/ns/net") == fs::read_symlink("/proc/" + std::to_string(c.pid) + "/ns/net")) {
            kill(c.pid, SIGTERM);
            c.WaitExit();
            c.pid = -1;
            GTEST_SKIP() << "no network namespace of its own for the program";
        }
        ASSERT_TRUE(c.WaitFor("SMTP-Forwarder listening on 127.0.0.1:2525")) << c.text;
    }
    void TearDown() override {
        if (c.pid <= 0) return;
        kill(c.pid, SIGTERM);
        const int status = c.WaitExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text;
    }
    // swaks in the program's namespace; its whole transcript.
    std::string Swaks(const std::string& args) {
        std::string out;
        InNamespaceOf(c.pid, [&] { RunCommandOutput("swaks --server 127.0.0.1 " + args + " 2>&1", &out); });
        return out;
    }
    // The spool files of the received mails once they rest: the scanner
    // passes them on to the send queue, whose first delivery attempt (to a
    // port where nothing listens) leaves them waiting there for their retry.
    std::vector<std::string> ScanFiles() {
        const fs::path scan = tree.dir.path / "mail" / "scan";
        const fs::path out = tree.dir.path / "mail" / "out";
        std::vector<std::string> names;
        for (int i = 0; i < 1200; ++i) {
            names.clear();
            bool resting = !fs::is_directory(scan) || fs::is_empty(scan);
            if (fs::is_directory(out))
                for (const auto& e : fs::directory_iterator(out)) {
                    const std::string name = e.path().string();
                    if (name.size() > 10 && name.substr(name.size() - 10) == "_0001.wait")
                        names.push_back(name);
                    else
                        resting = false;
                }
            if (resting) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return names;
    }

    InstallTree tree;
    Child c;
    u32 maxConnections = 2;
};

TEST_F(SmtpReceiverProgram, SwaksDeliversIntoTheSpoolPlainAndOverTls) {
    const std::string plain = Swaks("--port 2525 --from a@origin.example --to u@plain.test --helo client.example");
    EXPECT_TRUE(std::regex_search(plain, std::regex("<- {1,2}250 OK [0-9a-f]{8}@gw\\.example\\.test"))) << plain;
    std::vector<std::string> files = ScanFiles();
    ASSERT_EQ(files.size(), 1u) << plain;
    EXPECT_TRUE(std::regex_search(files[0], std::regex("/EMail_\\d{8}_\\d{6}_[0-9A-F]{8}_0001\\.wait$"))) << files[0];
    const std::string text = tree.Read(fs::relative(files[0], tree.dir.path).c_str());
    EXPECT_EQ(text.rfind("FROM-HOST-NAME:", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nFROM-HOST-IP:127.0.0.1\r\nMAIL-FROM:a@origin.example\r\nRCPT-TO:u@plain.test\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("END-POSTVELD-HEADER:\r\nReceived: from client.example ("), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nReceived-SPF: none (gw.example.test: domain of a@origin.example does\r\n"),
              std::string::npos)
        << text;

    const std::string tls = Swaks("--port 2525 -tls --from a@origin.example --to v@plain.test");
    EXPECT_NE(tls.find("250 STARTTLS"), std::string::npos) << tls;
    EXPECT_NE(tls.find("TLS started"), std::string::npos) << tls;
    EXPECT_TRUE(std::regex_search(tls, std::regex("<~ {1,2}250 OK [0-9a-f]{8}@gw\\.example\\.test"))) << tls;
    EXPECT_EQ(ScanFiles().size(), 2u);
}

TEST_F(SmtpReceiverProgram, GreylistingRefusesThenPassesAfterTheMinimumWait) {
    const std::string args = "--port 2525 --from g@origin.example --to r@example.test";
    const std::string first = Swaks(args);
    EXPECT_NE(first.find("<** 451 Greylisting active"), std::string::npos) << first;
    EXPECT_TRUE(ScanFiles().empty());
    const std::string db = (tree.dir.path / "store" / "smtp.sqlite3").string();
    std::string rows;
    ASSERT_EQ(RunCommandOutput("sqlite3 " + db + " 'SELECT ipaddress FROM greylist;'", &rows), 0);
    EXPECT_EQ(rows, "2130706433\n");  // 127.0.0.1
    // The minimum wait (6 s), without sleeping through it: the row is aged.
    ASSERT_EQ(RunCommandOutput("sqlite3 " + db +
                                   " \"UPDATE greylist SET timestamp = datetime(timestamp, '-7 seconds');\"",
                               &rows),
              0);
    const std::string second = Swaks(args);
    EXPECT_TRUE(std::regex_search(second, std::regex("<- {1,2}250 OK [0-9a-f]{8}@"))) << second;
    EXPECT_EQ(ScanFiles().size(), 1u);
    ASSERT_EQ(RunCommandOutput("sqlite3 " + db + " 'SELECT count(*) FROM greylist;'", &rows), 0);
    EXPECT_EQ(rows, "0\n");
}

TEST_F(SmtpReceiverProgram, TheThirdConnectionOverTheLimitGets421) {
    std::string replies[3];
    InNamespaceOf(c.pid, [&] {
        int fds[3];
        for (int i = 0; i < 3; ++i) {
            fds[i] = ConnectLoopback(2525);
            ASSERT_GE(fds[i], 0);
            timeval tv{30, 0};
            setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[256] = {};
            const ssize_t n = recv(fds[i], buf, sizeof buf - 1, 0);
            replies[i] = std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        for (int fd : fds) close(fd);
    });
    EXPECT_EQ(replies[0].rfind("220 gw.example.test ZORVEK Kestrane SMTP-Server ready", 0), 0u) << replies[0];
    EXPECT_EQ(replies[1].rfind("220 ", 0), 0u) << replies[1];
    EXPECT_EQ(replies[2], "421 too many connections, closing connection\r\n");
}

TEST_F(SmtpReceiverProgram, AReloadMovesTheListenerAndABadAddressKeepsIt) {
    tree.WriteText(tree.dir.path / "conf" / "vigilox.conf", SmtpReceiverRelayConfig(2526));
    kill(c.pid, 36);
    ASSERT_TRUE(c.WaitFor("SMTP-Forwarder listening on 127.0.0.1:2526")) << c.text;
    EXPECT_NE(c.text.find("SMTP-Forwarder no longer listening on 127.0.0.1:2525"), std::string::npos) << c.text;
    const std::string moved = Swaks("--port 2526 --from a@origin.example --to u@plain.test");
    EXPECT_TRUE(std::regex_search(moved, std::regex("<- {1,2}250 OK "))) << moved;

    tree.WriteText(tree.dir.path / "conf" / "vigilox.conf", SmtpReceiverRelayConfig(2527, "127.0.0.300"));
    kill(c.pid, 36);
    // Refused by the configuration check: the settings in force stay.
    ASSERT_TRUE(c.WaitFor("Config: reloading configuration failed - proceeding with previous settings")) << c.text;
    EXPECT_TRUE(c.WaitFor("section 'SMTP/RECEIVE', key 'ip': not an IPv4 address")) << c.text;
    const std::string kept = Swaks("--port 2526 --from a@origin.example --to u@plain.test");
    EXPECT_TRUE(std::regex_search(kept, std::regex("<- {1,2}250 OK "))) << kept;

    // Switching the relay off closes the listener without a new one.
    tree.WriteText(tree.dir.path / "conf" / "vigilox.conf",
                   Replace(SmtpReceiverRelayConfig(2526), "\tsmtp yes\r\n", "\tsmtp no\r\n"));
    kill(c.pid, 36);
    ASSERT_TRUE(c.WaitFor("SMTP-Forwarder no longer listening on 127.0.0.1:2526")) << c.text;
    EXPECT_EQ(c.Occurrences("SMTP-Forwarder listening on"), 2u) << c.text;
    int fd = 0;
    InNamespaceOf(c.pid, [&] { fd = ConnectLoopback(2526); });
    EXPECT_LT(fd, 0) << "nothing listens";
    if (fd >= 0) close(fd);
}

TEST_F(SmtpReceiverProgram, SpfPassIsRecordedAndSpfFailIsRefused) {
    if (access(relaytest::kDnsmasq, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (tools/install-deps.sh)";
    auto dns = std::make_unique<relaytest::NamespaceDnsmasq>(
        c.pid, std::vector<std::string>{"--txt-record=pass.example,v=spf1 ip4:127.0.0.1 -all",
                                        "--txt-record=fail.example,v=spf1 -all",
                                        "--ptr-record=1.0.0.127.in-addr.arpa,localhost"});
    ASSERT_TRUE(dns->ready) << "dnsmasq did not start";
    const std::string pass = Swaks("--port 2525 --from a@pass.example --to u@spf.test");
    EXPECT_TRUE(std::regex_search(pass, std::regex("<- {1,2}250 OK [0-9a-f]{8}@"))) << pass;
    const std::string fail = Swaks("--port 2525 --from a@fail.example --to u@spf.test");
    EXPECT_NE(fail.find("<** 550 Please see http://www.open-spf.org/Why?id=a%40fail.example&ip=127.0.0.1&receiver="
                        "gw.example.test"),
              std::string::npos)
        << fail;
    dns.reset();
    const std::vector<std::string> files = ScanFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = tree.Read(fs::relative(files[0], tree.dir.path).c_str());
    EXPECT_NE(text.find("\r\nSPF-QUERY:4\r\nMESSAGE-ID:"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nReceived-SPF: pass (127.0.0.1 is a permitted sender for pass.example)\r\n"),
              std::string::npos)
        << text;
}

// Postmaster at the gateway (in any letter case, with or without its
// domain) is taken although neither a route for it nor the messenger's
// mail server is set: the mail waits in the send queue, marked as the
// gateway's own, and the log says why. Other addresses without a route
// are still refused, and so is any other address without a domain.
TEST_F(SmtpReceiverProgram, PostmasterWithoutARouteIsTakenAndHeld) {
    const struct {
        const char* to;
        bool taken;
    } cases[] = {
        {"postmaster", true},
        {"POSTMASTER@gw.example.test", true},
        {"PostMaster@GW.Example.Test", true},
        {"postmaster@elsewhere.test", false},
        {"bob", false},
        {"postmasters", false},
    };
    for (const auto& c : cases) {
        const std::string out = Swaks(std::string("--port 2525 --from a@origin.example --to '") + c.to + "'");
        if (c.taken)
            EXPECT_TRUE(std::regex_search(out, std::regex("<- {1,2}250 OK [0-9a-f]{8}@"))) << c.to << "\n" << out;
        else
            EXPECT_TRUE(std::regex_search(out, std::regex("<\\*\\* 5(50 invalid name \\(no route\\)|01 Syntax Error)")))
                << c.to << "\n" << out;
    }
    // The sender finds no route yet and keeps each for a later try.
    const fs::path queue = tree.dir.path / "mail" / "out";
    std::vector<std::string> held;
    for (int i = 0; i < 1200 && held.size() < 3; ++i) {
        held.clear();
        if (fs::is_directory(queue))
            for (const auto& e : fs::directory_iterator(queue)) {
                const std::string name = e.path().filename().string();
                if (name.size() > 10 && name.substr(name.size() - 10) == "_0001.wait")
                    held.push_back(tree.Read(fs::relative(e.path(), tree.dir.path).c_str()));
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(held.size(), 3u) << c.text;
    for (const std::string& text : held) {
        EXPECT_NE(text.find("\r\nSMTPSERVER:\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\nRCPT-TO:postmaster@gw.example.test\r\n"), std::string::npos) << text;
    }
    std::string log;
    for (const auto& e : fs::recursive_directory_iterator(tree.dir.path / "log"))
        if (e.is_regular_file()) log += tree.Read(fs::relative(e.path(), tree.dir.path).c_str());
    EXPECT_NE(log.find("mail to postmaster <postmaster@gw.example.test>: no route is set"), std::string::npos) << log;
    EXPECT_NE(log.find("No routing-entry found"), std::string::npos) << log;
}

// Reads from fd until a line end; the text read.
std::string ReadReplyLine(int fd) {
    std::string text;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        text += c;
        if (c == '\n') break;
    }
    return text;
}

// Connects to the receiver on port 2525 (from inside its namespace) with a
// receive time-out of 30 s; the socket (-1 when the connect failed), its
// greeting in *greeting.
int ConnectForGreeting(std::string* greeting) {
    const int fd = ConnectLoopback(2525);
    greeting->clear();
    if (fd < 0) return fd;
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    *greeting = ReadReplyLine(fd);
    return fd;
}

class SmtpReceiverOneConnection : public SmtpReceiverProgram {
protected:
    SmtpReceiverOneConnection() { maxConnections = 1; }
};

TEST_F(SmtpReceiverOneConnection, ASequentialClientIsNeverRefused) {
    std::vector<std::string> bad;
    InNamespaceOf(c.pid, [&] {
        for (int i = 0; i < 40; ++i) {
            std::string greeting;
            const int fd = ConnectForGreeting(&greeting);
            ASSERT_GE(fd, 0);
            send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
            const std::string bye = ReadReplyLine(fd);
            close(fd);
            // The next connection follows at once.
            if (greeting.rfind("220 ", 0) != 0 || bye.rfind("221 ", 0) != 0)
                bad.push_back(std::to_string(i) + ": " + greeting + " / " + bye);
        }
    });
    EXPECT_TRUE(bad.empty()) << bad.size() << " refused, first: " << (bad.empty() ? "" : bad[0]);
}

// A client that closes without QUIT, right after its EHLO and without
// waiting for the answer, and connects again at once: its old session no
// longer holds the only slot. A third party over the limit is still
// refused while a session is live.
TEST_F(SmtpReceiverOneConnection, AClientThatClosesWithoutQuitIsNotCountedAfterwards) {
    std::vector<std::string> bad;
    std::string third;
    InNamespaceOf(c.pid, [&] {
        for (int i = 0; i < 30; ++i) {
            std::string greeting;
            const int fd = ConnectForGreeting(&greeting);
            ASSERT_GE(fd, 0);
            send(fd, "EHLO client.example\r\n", 21, MSG_NOSIGNAL);
            close(fd);
            if (greeting.rfind("220 ", 0) != 0) bad.push_back(std::to_string(i) + ": " + greeting);
        }
        std::string greeting;
        const int held = ConnectForGreeting(&greeting);
        ASSERT_GE(held, 0);
        if (greeting.rfind("220 ", 0) != 0) bad.push_back("held: " + greeting);
        const int over = ConnectForGreeting(&third);
        ASSERT_GE(over, 0);
        close(over);
        close(held);
    });
    EXPECT_TRUE(bad.empty()) << bad.size() << " refused, first: " << (bad.empty() ? "" : bad[0]);
    EXPECT_EQ(third, "421 too many connections, closing connection\r\n");
}

// A connection to the receiver from source (an address of the loopback
// network) with a receive time-out of 30 s; -1 when it failed.
int ConnectFrom(const char* source) { return testsupport::ConnectBound(source, "127.0.0.1", 2525, 30); }

// A session from source (in the program's namespace) that says QUIT once
// greeted: empty when it was greeted with 220 within 2 s, else what came
// and when.
std::string LateGreeting(const char* source) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ConnectFrom(source);
    if (fd < 0) return "no connection";
    const std::string greeting = ReadReplyLine(fd);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    ReadReplyLine(fd);
    close(fd);
    if (greeting.rfind("220 ", 0) == 0 && ms <= 2000) return "";
    return greeting + " after " + std::to_string(ms) + " ms";
}

class SmtpReceiverShares : public SmtpReceiverProgram {
protected:
    SmtpReceiverShares() { maxConnections = 10; }
};

// One address holds every session with silent connections and opens a new
// one whenever one is closed: other addresses (127.0.0.1 among them) are
// greeted within 2 s every time (the silent address's oldest connection
// gives way), and the refusals of the flood are logged once a minute.
TEST_F(SmtpReceiverShares, SilentConnectionsOfOneAddressLeaveOthersGreeted) {
    std::atomic<bool> stop{false};
    std::atomic<int> held{0};
    std::atomic<u64> reconnects{0};
    std::thread flood([&] {
        InNamespaceOf(c.pid, [&] {
            std::vector<pollfd> fds;
            for (u32 i = 0; i < 2 * maxConnections; ++i) fds.push_back({ConnectFrom("127.0.0.2"), POLLIN, 0});
            while (!stop.load()) {
                int open = 0;
                for (pollfd& p : fds) open += p.fd >= 0;
                held.store(open);
                if (poll(fds.data(), fds.size(), 50) <= 0) continue;
                for (pollfd& p : fds) {
                    if (p.fd < 0 || p.revents == 0) continue;
                    char buf[512];
                    if (recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0 && buf[0] == '2') continue;  // its greeting
                    close(p.fd);
                    p.fd = ConnectFrom("127.0.0.2");
                    ++reconnects;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            for (pollfd& p : fds)
                if (p.fd >= 0) close(p.fd);
        });
    });
    // The flood holds every session, and its connections past them are
    // refused and come again.
    for (int i = 0; i < 600 && reconnects.load() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(reconnects.load(), 20u);
    std::vector<std::string> bad;
    InNamespaceOf(c.pid, [&] {
        for (int i = 0; i < 10; ++i) {
            const std::string late = LateGreeting(i % 2 ? "127.0.0.1" : "127.0.0.3");
            if (!late.empty()) bad.push_back(std::to_string(i) + ": " + late);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    stop.store(true);
    flood.join();
    EXPECT_TRUE(bad.empty()) << bad.size() << " of 10 not greeted in time, first: " << (bad.empty() ? "" : bad[0]);
    // Many refusals, a line or two in the logs.
    size_t logged = CountIn(c.text, "421 too many connections");
    for (const auto& e : fs::recursive_directory_iterator(tree.dir.path / "log")) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        logged += CountIn(std::string(std::istreambuf_iterator<char>(in), {}), "421 too many connections");
    }
    EXPECT_GE(logged, 1u);
    EXPECT_LE(logged, 2u);
}

// A local user without an account holds one silent connection from each
// of as many loopback addresses as there are sessions: its connections
// share one key (its uid), so they are the biggest holder and give way to
// root's connections from 127.0.0.1, which are greeted within 2 s.
TEST_F(SmtpReceiverShares, ALocalUserOnManyLoopbackAddressesGivesWay) {
    static const char kScript[] =
        "import os,socket,sys,time\n"
        "os.setgroups([]);os.setgid(65534);os.setuid(65534)\n"
        "held=[]\n"
        "for i in range(int(sys.argv[1])):\n"
        "  s=socket.socket();s.bind(('127.0.0.%d'%(i+2),0));s.connect(('127.0.0.1',2525));s.settimeout(30)\n"
        "  held.append(s);print(s.recv(512).split(b' ')[0].decode(),flush=True)\n"
        "print('holding',flush=True)\n"
        "time.sleep(120)\n";
    Child user;
    StartCommand(&user, {"python3", "-c", kScript, std::to_string(maxConnections)}, c.pid);
    ASSERT_TRUE(user.WaitFor("holding")) << user.text;
    EXPECT_EQ(CountIn(user.text, "220"), maxConnections) << user.text;
    std::vector<std::string> bad;
    InNamespaceOf(c.pid, [&] {
        for (int i = 0; i < 5; ++i) {
            const std::string late = LateGreeting("127.0.0.1");
            if (!late.empty()) bad.push_back(std::to_string(i) + ": " + late);
        }
    });
    kill(user.pid, SIGKILL);
    user.WaitExit();
    EXPECT_TRUE(bad.empty()) << bad.size() << " of 5 not greeted in time, first: " << (bad.empty() ? "" : bad[0]);
}

class SmtpReceiverBurst : public SmtpReceiverProgram {
protected:
    SmtpReceiverBurst() { maxConnections = 2500; }
    void SetUp() override {
        // Both ends of 2,000 connections in processes that inherit this
        // limit.
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kNeeded)
            GTEST_SKIP() << "the descriptor limit " << limit.rlim_max << " is below " << kNeeded;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kNeeded) {
            limit.rlim_cur = kNeeded;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
        SmtpReceiverProgram::SetUp();
    }
    static constexpr rlim_t kNeeded = 4600;
};

TEST_F(SmtpReceiverBurst, TwoThousandSimultaneousConnectsAreAllGreeted) {
    constexpr int kClients = 2000;
    int greeted = 0;
    std::vector<std::string> bad;
    InNamespaceOf(c.pid, [&] {
        const int poller = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(poller, 0);
        std::vector<int> fds(kClients, -1);
        std::vector<std::string> got(kClients);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(2525);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // All connects go out before any greeting is read.
        for (int i = 0; i < kClients; ++i) {
            fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fds[i], 0) << i;
            const int rc = connect(fds[i], reinterpret_cast<sockaddr*>(&sin), sizeof sin);
            ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << i << ": " << strerror(errno);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u32 = static_cast<u32>(i);
            ASSERT_EQ(epoll_ctl(poller, EPOLL_CTL_ADD, fds[i], &ev), 0);
        }
        int done = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        epoll_event events[256];
        while (done < kClients && std::chrono::steady_clock::now() < deadline) {
            const int n = epoll_wait(poller, events, 256, 1000);
            for (int k = 0; k < n; ++k) {
                const u32 i = events[k].data.u32;
                char buf[512];
                const ssize_t r = recv(fds[i], buf, sizeof buf, 0);
                if (r > 0) got[i].append(buf, static_cast<size_t>(r));
                if (r > 0 && got[i].find('\n') == std::string::npos) continue;
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                epoll_ctl(poller, EPOLL_CTL_DEL, fds[i], nullptr);
                ++done;
                if (got[i].rfind("220 gw.example.test ", 0) == 0)
                    ++greeted;
                else if (bad.size() < 5)
                    bad.push_back(std::to_string(i) + ": \"" + got[i] + "\"");
            }
        }
        // The sessions stay open until every client was greeted.
        for (int fd : fds)
            if (fd >= 0) close(fd);
        close(poller);
    });
    EXPECT_EQ(greeted, kClients) << (bad.empty() ? std::string("the rest got nothing in 90 s") : bad[0]);
}

}  // namespace
