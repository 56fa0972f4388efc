// The POP3, SMTP and IMAP proxies for redirected connections, inside a network
// namespace that the test makes: the outer test runs this program again
// under "unshare --net" with only the inner test selected, which sets up
// its addresses and an nftables TPROXY rule there. The server is the
// destination the client addressed; its greeting is the first line the
// client sees and the client's own USER line goes through unchanged; a
// retrieved message is scanned all the same. Where namespaces or nftables
// are not to be had, the test is skipped with the reason.

#include <arpa/inet.h>

#include "MailProxyFixture.h"
#include "net/socket/NetEnvironment.h"

namespace {

using namespace mailproxytest;

constexpr const char* kInnerEnv = "VX_TEST_IN_NETNS_MAIL";
constexpr const char* kClient = "10.200.0.2";
constexpr const char* kServer = "10.201.0.1";
// Client ports the rule redirects; the proxy's own connection to the
// server leaves from another port and is not redirected again.
constexpr u16 kFirstClientPort = 40000;

bool Shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A socket from kClient:sourcePort to kServer:port.
int ConnectFromClient(u16 sourcePort, u16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(sourcePort);
    inet_pton(AF_INET, kClient, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, kServer, &remote.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class MailTransparentInNamespace : public MailProxyTest {
protected:
    void SetUp() override {
        if (getenv(kInnerEnv) == nullptr) GTEST_SKIP() << "runs only inside the namespace of MailTransparent";
        MailProxyTest::SetUp();
    }
    // Redirects kClient's connections from the client ports to kServer:to
    // to the proxy's port.
    bool Redirect(u16 to) {
        return Shell("nft flush chain ip vxtest pre && nft add rule ip vxtest pre ip saddr " + std::string(kClient) +
                     " tcp sport " + std::to_string(kFirstClientPort) + "-" + std::to_string(kFirstClientPort + 9) +
                     " tcp dport " + std::to_string(to) + " tproxy to :" + std::to_string(port) +
                     " meta mark set 1 accept");
    }
};

TEST_F(MailTransparentInNamespace, RedirectedSessionsTalkToTheAddressedServer) {
    ASSERT_TRUE(Shell("ip link set lo up && ip addr add " + std::string(kClient) + "/32 dev lo && ip addr add " +
                      kServer + "/32 dev lo"));
    if (!Shell("nft add table ip vxtest && nft add chain ip vxtest pre '{ type filter hook prerouting priority "
               "mangle; }'"))
        GTEST_SKIP() << "nftables is not usable here";
    if (GetTproxyVersion() != kTproxyTransparent) GTEST_SKIP() << "no IP_TRANSPARENT in this namespace";

    {  // POP3: no greeting and no login form of the proxy's own.
        const std::string infected = mailtest::MultipartMail("infected", {{"eicar.com", enginetree::kEicar}});
        std::string wire;
        for (size_t at = 0; at < infected.size();) {
            const size_t end = infected.find("\r\n", at);
            wire += infected.substr(at, end + 2 - at);
            at = end + 2;
        }
        mailtest::WriteFile(dir + "/infected.txt", "+OK message follows\r\n" + wire + ".\r\n");
        auto server = LinePeer("send +OK server ready\nexpect\nsend +OK user\nexpect\nsendfile " + dir +
                                   "/infected.txt\nexpect\nsend +OK bye\nclose\n",
                               kServer, 110);
        ASSERT_NE(server->port, 0) << server->first;
        // The server is on the gateway's own address: the client's choice
        // of destination alone does not reach it (the script above would
        // see a connection too many).
        Serve("POP3", "", "<virusfilter>\nenable yes\ninsertwarning yes\n</virusfilter>\n", "0.0.0.0");
        if (!Redirect(110)) GTEST_SKIP() << "nftables has no tproxy here";
        {
            const int refused = ConnectFromClient(kFirstClientPort + 3, 110);
            ASSERT_GE(refused, 0);
            LineClient c(0);
            c.Adopt(refused);
            EXPECT_EQ(c.Line(), "-ERR Can't connect to server.");
        }
        EXPECT_NE(MailLog().find("pop3 proxy: transparent destination 10.201.0.1:110 of 10.200.0.2 refused: "
                                 "access denied to private/local network"),
                  std::string::npos)
            << MailLog();
        // Listed by the administrator (without a port: at POP3's own port).
        Serve("POP3", "ALLOWED_SERVERS 10.201.0.1\n", "<virusfilter>\nenable yes\ninsertwarning yes\n</virusfilter>\n",
              "0.0.0.0");
        ASSERT_TRUE(Redirect(110));
        const int fd = ConnectFromClient(kFirstClientPort, 110);
        ASSERT_GE(fd, 0);
        {
            LineClient c(0);
            c.Adopt(fd);
            EXPECT_EQ(c.Line(), "+OK server ready");
            c.Send("USER alice");
            EXPECT_EQ(c.Line(), "+OK user");
            c.Send("RETR 1");
            const std::string got = c.Block();
            EXPECT_EQ(got.find("WDVPIVAlQEFQWzRc"), std::string::npos) << got;
            EXPECT_NE(got.find("ZORVEK Kestrane found a virus in your email"), std::string::npos) << got;
            c.Send("QUIT");
            EXPECT_EQ(c.Line(), "+OK bye");
        }
        EXPECT_EQ(PeerLog(), "USER alice\nRETR 1\nQUIT\n");
        EXPECT_NE(GwLog().find("pop3 connection from 10.200.0.2:40000 to 10.201.0.1:110 (tproxy)"), std::string::npos)
            << GwLog();
    }
    {  // SMTP: the addressed server, which the administrator configured.
        auto server = LinePeer("send 220 addressed ESMTP\nexpect\nsend 221 bye\nclose\n", kServer, 25);
        ASSERT_NE(server->port, 0) << server->first;
        Serve("SMTP", "SMTP_SERVER 10.201.0.1\nSMTP_SERVER_PORT 25\n", "<virusfilter>\nenable yes\n</virusfilter>\n",
              "0.0.0.0");
        ASSERT_TRUE(Redirect(25));
        const int fd = ConnectFromClient(kFirstClientPort + 1, 25);
        ASSERT_GE(fd, 0);
        LineClient c(0);
        c.Adopt(fd);
        EXPECT_EQ(c.Line(), "220 addressed ESMTP");
        c.Send("QUIT");
        EXPECT_EQ(c.Line(), "221 bye");
        EXPECT_EQ(c.Line(), "<closed>");
    }
    {  // IMAP: the server's greeting without STARTTLS; a fetched mail is scanned.
        const std::string infected = mailtest::MultipartMail("infected", {{"eicar.com", enginetree::kEicar}});
        mailtest::WriteFile(dir + "/fetch.txt", "* 1 FETCH (BODY[] {" + std::to_string(infected.size()) + "}\r\n" +
                                                    infected + ")\r\nf1 OK done\r\n");
        std::filesystem::remove(dir + "/peer.log");
        auto server = LinePeer("send * OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] server ready\nexpect\n"
                               "send l1 OK in\nexpect\nsendfile " +
                                   dir + "/fetch.txt\nexpect\nsend * BYE bye\nsend x1 OK out\nclose\n",
                               kServer, 143);
        ASSERT_NE(server->port, 0) << server->first;
        Serve("IMAP", "ALLOWED_SERVERS 10.201.0.1:143\n", "<virusfilter>\nenable yes\ninsertwarning yes\n</virusfilter>\n",
              "0.0.0.0");
        ASSERT_TRUE(Redirect(143));
        const int fd = ConnectFromClient(kFirstClientPort + 2, 143);
        ASSERT_GE(fd, 0);
        {
            LineClient c(0);
            c.Adopt(fd);
            EXPECT_EQ(c.Line(), "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] server ready");
            c.Send("t1 STARTTLS");
            EXPECT_EQ(c.Line(), "t1 BAD STARTTLS not available through the proxy.");
            c.Send("l1 LOGIN alice pw");
            EXPECT_EQ(c.Line(), "l1 OK in");
            c.Send("f1 FETCH 1 (BODY[])");
            const std::string announced = c.Line();
            EXPECT_EQ(announced.rfind("* 1 FETCH (BODY[] {", 0), 0u) << announced;
            std::string body;
            std::string line;
            while ((line = c.Line()) != ")" && line != "<closed>") body += line + "\r\n";
            EXPECT_EQ(announced, "* 1 FETCH (BODY[] {" + std::to_string(body.size()) + "}");
            EXPECT_EQ(body.find("WDVPIVAlQEFQWzRc"), std::string::npos) << body;
            EXPECT_NE(body.find("ZORVEK Kestrane found a virus"), std::string::npos) << body;
            EXPECT_EQ(c.Line(), "f1 OK done");
            c.Send("x1 LOGOUT");
            EXPECT_EQ(c.Line(), "* BYE bye");
            EXPECT_EQ(c.Line(), "x1 OK out");
        }
        EXPECT_EQ(PeerLog(), "l1 LOGIN alice pw\nf1 FETCH 1 (BODY[])\nx1 LOGOUT\n");
    }
    Shell("nft delete table ip vxtest");
}

// The outer test: the inner one in a fresh network namespace.
TEST(MailTransparent, RedirectedPop3SmtpAndImapInTestNamespace) {
    if (!Shell("command -v nft")) GTEST_SKIP() << "nft (nftables) is not installed";
    if (!Shell("unshare --net true")) GTEST_SKIP() << "network namespaces are not permitted here";
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command = std::string(kInnerEnv) + "=1 unshare --net " + self +
                                " --gtest_filter=MailTransparentInNamespace.* 2>&1";
    const std::string out = vxtest::RunCapture(command + "; echo \"exit status $?\"");
    if (out.find("[  SKIPPED ]") != std::string::npos) {
        const size_t at = out.find("Skipped");
        GTEST_SKIP() << (at != std::string::npos ? out.substr(at, out.find('\n', at) - at) : out);
    }
    EXPECT_NE(out.find("exit status 0\n"), std::string::npos) << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos);
}

}  // namespace
