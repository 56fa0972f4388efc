// The built service's transparent mail proxies behind kernel redirection
// (nftables tproxy) in a network namespace of its own, whose servers live
// on the service's own addresses: a redirected client's choice of
// destination does not reach them (POP3, nothing configured), the
// administrator's configured server does (SMTP); the refusal is in the
// mail log. Skipped with the reason where nftables or its tproxy target is
// not to be had.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/ServiceProgram.h"

namespace {

constexpr const char* kTransparentClient = "10.200.0.2";
constexpr const char* kTransparentServer = "10.201.0.1";

// The client's and the server's addresses on lo; the client's connections
// from ports 40000-40009 to 110 and 25 go to the proxies' ports 1110 and
// 1125 (the proxies' own connections leave from other ports). Ends the
// child with 125 when it cannot be made.
void MailTproxyNamespace() {
    LoopbackNamespace(false);
    const std::string rule = std::string("nft add rule ip vxtest pre ip saddr ") + kTransparentClient +
                             " tcp sport 40000-40009 tcp dport ";
    const std::string setup = std::string("ip addr add ") + kTransparentClient + "/32 dev lo && ip addr add " +
                              kTransparentServer +
                              "/32 dev lo && nft add table ip vxtest && nft add chain ip vxtest pre '{ type filter "
                              "hook prerouting priority mangle; }' && " +
                              rule + "110 tproxy to :1110 meta mark set 1 accept && " + rule +
                              "25 tproxy to :1125 meta mark set 1 accept";
    if (system((setup + " >/dev/null 2>&1").c_str()) != 0) _exit(125);
}

// Servers on the server's address, ports 110 and 25: each greets, answers
// one line and reports its connections.
const char kTransparentServers[] =
    "import socket, sys, threading\n"
    "def serve(port, greeting):\n"
    "    s = socket.create_server((sys.argv[1], port))\n"
    "    while True:\n"
    "        c, _ = s.accept()\n"
    "        print('connection on', port, flush=True)\n"
    "        c.sendall(greeting)\n"
    "        if c.recv(1000): c.sendall(b'+OK answered\\r\\n')\n"
    "        c.close()\n"
    "threading.Thread(target=serve, args=(110, b'+OK pop3 ready\\r\\n'), daemon=True).start()\n"
    "threading.Thread(target=serve, args=(25, b'220 smtp ready\\r\\n'), daemon=True).start()\n"
    "print('listening', flush=True)\n"
    "threading.Event().wait()\n";

// The first line the client gets from port (from source port sourcePort).
std::string FirstLineFrom(u16 sourcePort, u16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_port = htons(sourcePort);
    inet_pton(AF_INET, kTransparentClient, &from.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, kTransparentServer, &to.sin_addr);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    timeval tv = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return "<no connection>";
    }
    std::string text;
    char buffer[256];
    while (text.find("\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text.substr(0, text.find("\r\n"));
}

TEST(MailTransparentProgram, ClientsDestinationOnTheGatewayOpensOnlyToTheAdministrator) {
    if (system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft (nftables) is not installed";
    InstallTree tree;
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           std::string("hostname gw.example.test\n<SERVICES>\npop3 yes\nsmtp_t yes\n</SERVICES>\n"
                                       "<POP3_PROXY>\nPOP3_PORT 1110\n</POP3_PROXY>\n<SMTP_PROXY>\nSMTP_PORT 1125\n"
                                       "SMTP_SERVER ") +
                               kTransparentServer + "\nSMTP_SERVER_PORT 25\n</SMTP_PROXY>\n");
    Child program;
    Start(&program, {"-run"}, "/", false, MailTproxyNamespace);
    if (!program.WaitFor(":1125\n", 60)) {
        const int status = program.WaitExit(10);
        program.pid = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 125) GTEST_SKIP() << "nftables has no tproxy here";
        FAIL() << program.text;
    }
    ASSERT_TRUE(program.WaitFor(":1110\n", 60)) << program.text;
    Child servers;
    StartInNamespaceOf(&servers, program.pid, {"python3", "-c", kTransparentServers, kTransparentServer});
    ASSERT_TRUE(servers.WaitFor("listening", 30)) << servers.text;

    std::string pop3, smtp;
    InNamespaceOf(program.pid, [&] {
        pop3 = FirstLineFrom(40000, 110);
        smtp = FirstLineFrom(40001, 25);
    });
    EXPECT_EQ(pop3, "-ERR Can't connect to server.");
    EXPECT_EQ(smtp, "220 smtp ready");
    ASSERT_TRUE(servers.WaitFor("connection on 25")) << servers.text;
    servers.WaitForCount("connection on 110", 1, 2);
    EXPECT_EQ(servers.Occurrences("connection on 110"), 0u) << servers.text;

    kill(servers.pid, SIGTERM);
    servers.WaitExit();
    kill(program.pid, SIGTERM);
    const int status = program.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
    std::string log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.dir.path / "log")) {
        if (entry.path().filename() != "mail.log") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        log += text.str();
    }
    EXPECT_NE(log.find(std::string("pop3 proxy: transparent destination ") + kTransparentServer + ":110 of " +
                       kTransparentClient + " refused: access denied to private/local network"),
              std::string::npos)
        << log;
}

}  // namespace
