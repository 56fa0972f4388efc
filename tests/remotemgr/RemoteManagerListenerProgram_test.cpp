// The remote manager's listener of the running service across reloads: a
// setting that cannot be read fails the reload with its reason, and the
// listener stays where it was.

#include <gtest/gtest.h>

#include "support/ServiceProgram.h"

namespace {

std::string FirstLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    return line;
}

// The greeting of whatever answers on 127.0.0.1:port in the namespace of
// pid; empty when nothing listens.
std::string GreetingOn(pid_t pid, u16 port) {
    std::string line;
    InNamespaceOf(pid, [&] {
        const int fd = ConnectLoopback(port);
        if (fd < 0) return;
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        line = FirstLine(fd);
        close(fd);
    });
    return line;
}

TEST(RemoteManagerListenerProgram, UnreadableAddressOrPortKeepsTheListener) {
    InstallTree tree;
    const std::string base = "hostname gw.example.test\n<REMOTEMANAGER>\nIP 127.0.0.1\n";
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf", base + "</REMOTEMANAGER>\n");
    Child c;
    StartIsolated(&c, "/", false);
    ASSERT_TRUE(c.WaitFor("Remote-Manager listening on 127.0.0.1:15639")) << c.text;
    ASSERT_NE(GreetingOn(c.pid, 15639), "");

    const struct {
        const char* lines;
        const char* reason;
    } cases[] = {
        // The configuration check refuses them before the listener sees them.
        {"", "local.conf' line 3: section 'REMOTEMANAGER', key 'IP': not an IPv4 address"},
        {"PORT 15639x\n", "local.conf' line 3: section 'REMOTEMANAGER', key 'PORT': not a port (0 to 65535)"},
    };
    size_t failures = 0;
    for (const auto& bad : cases) {
        const std::string ip = bad.lines[0] == 0 ? "IP 127.0.0.l\n" : "";
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                               "hostname gw.example.test\n<REMOTEMANAGER>\n" + ip + bad.lines + "</REMOTEMANAGER>\n");
        kill(c.pid, 36);
        ++failures;
        ASSERT_TRUE(c.WaitForCount("reloading configuration failed - proceeding with previous settings", failures))
            << c.text;
        EXPECT_TRUE(c.WaitFor(bad.reason)) << c.text;
        EXPECT_NE(GreetingOn(c.pid, 15639), "") << bad.reason;
    }
    EXPECT_EQ(c.text.find("Remote-Manager listening on 0.0.0.0"), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find("no longer listening"), std::string::npos) << c.text;

    // A readable change still moves it.
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf", base + "PORT 15640\n</REMOTEMANAGER>\n");
    kill(c.pid, 36);
    ASSERT_TRUE(c.WaitFor("Remote-Manager listening on 127.0.0.1:15640")) << c.text;
    EXPECT_NE(GreetingOn(c.pid, 15640), "");

    kill(c.pid, SIGTERM);
    const int status = c.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text;
}

}  // namespace
