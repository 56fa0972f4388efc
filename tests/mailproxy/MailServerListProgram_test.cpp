// The built service's POP3 proxy with an address of its own host on
// ALLOWED_SERVERS, in a network namespace of its own: an entry without a
// port opens POP3's own port of that address, never the other ports the
// host listens on; a refusal is in the mail log with its reason.

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/BoundConnect.h"
#include "support/ServiceProgram.h"

namespace {

constexpr u16 kListProxyPort = 1110;

// A POP3 server on 127.0.0.1:110 that answers USER, and a listener of
// another program on 127.0.0.1:2525; each reports its connections.
const char kListedServers[] =
    "import socket, threading\n"
    "def serve(port):\n"
    "    s = socket.create_server(('127.0.0.1', port))\n"
    "    while True:\n"
    "        c, _ = s.accept()\n"
    "        print('connection on', port, flush=True)\n"
    "        c.sendall(b'+OK server ready\\r\\n')\n"
    "        line = c.recv(1000)\n"
    "        if line: c.sendall(b'+OK user ' + line.split()[-1] + b'\\r\\n')\n"
    "        c.close()\n"
    "for p in (110, 2525): threading.Thread(target=serve, args=(p,), daemon=True).start()\n"
    "print('listening', flush=True)\n"
    "threading.Event().wait()\n";

// What the proxy answers to "USER <login>" (its greeting read first).
std::string ListProxyAnswerToUser(const std::string& login) {
    const int fd = testsupport::ConnectBound("127.0.0.1", "127.0.0.1", kListProxyPort, 30);
    if (fd < 0) return "<no connection>";
    std::string text;
    char buffer[512];
    auto line = [&]() {
        size_t end;
        while ((end = text.find("\r\n")) == std::string::npos) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return std::string("<closed>");
            text.append(buffer, static_cast<size_t>(n));
        }
        std::string one = text.substr(0, end);
        text.erase(0, end + 2);
        return one;
    };
    line();
    const std::string command = "USER " + login + "\r\n";
    send(fd, command.data(), command.size(), MSG_NOSIGNAL);
    const std::string answer = line();
    close(fd);
    return answer;
}

std::string ReadListLog(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MailServerListProgram, AnAddressWithoutPortOpensOnlyTheProtocolsOwnPort) {
    InstallTree tree;
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<SERVICES>\npop3 yes\n</SERVICES>\n<POP3_PROXY>\nPOP3_PORT " +
                               std::to_string(kListProxyPort) + "\nALLOWED_SERVERS 127.0.0.1\n</POP3_PROXY>\n");
    Child program;
    Start(&program, {"-run"}, "/", false, [] { LoopbackNamespace(false); });
    ASSERT_TRUE(program.WaitFor(":" + std::to_string(kListProxyPort) + "\n", 60)) << program.text;
    Child servers;
    StartInNamespaceOf(&servers, program.pid, {"python3", "-c", kListedServers});
    ASSERT_TRUE(servers.WaitFor("listening", 30)) << servers.text;

    std::string other, standard, named;
    InNamespaceOf(program.pid, [&] {
        other = ListProxyAnswerToUser("alice#127.0.0.1:2525");
        standard = ListProxyAnswerToUser("alice#127.0.0.1");
        named = ListProxyAnswerToUser("alice#127.0.0.1:110");
    });
    EXPECT_EQ(other, "-ERR Can't connect to target server.");
    EXPECT_EQ(standard, "+OK user alice");
    EXPECT_EQ(named, "+OK user alice");
    ASSERT_TRUE(servers.WaitForCount("connection on 110", 2)) << servers.text;
    servers.WaitForCount("connection on 2525", 1, 2);
    EXPECT_EQ(servers.Occurrences("connection on 2525"), 0u) << servers.text;

    kill(servers.pid, SIGTERM);
    servers.WaitExit();
    kill(program.pid, SIGTERM);
    const int status = program.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
    std::string log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.dir.path / "log"))
        if (entry.path().filename() == "mail.log") log += ReadListLog(entry.path());
    EXPECT_NE(log.find("pop3 proxy: server 127.0.0.1:2525 named by the client refused: access denied to private/local "
                       "network"),
              std::string::npos)
        << log;
}

}  // namespace
