// "-passwd" against the running service: the password store and the
// service change together or not at all.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "access/auth/InternalUserStore.h"
#include "support/ServiceProgram.h"

namespace {


std::string PasswordReadLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        if (c != '\r') line += c;
    }
    return line.empty() ? "<closed>" : line;
}

// The answer of the remote manager to root's login with password.
std::string PasswordToolLoginAnswer(pid_t service, const std::string& password) {
    std::string answer;
    InNamespaceOf(service, [&] {
        const int fd = ConnectLoopback(15639);
        ASSERT_GE(fd, 0);
        timeval tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        PasswordReadLine(fd);
        for (const std::string& line : {std::string("GUIVERSION 1.9.0"), "LOGIN root " + password}) {
            const std::string data = line + "\r\n";
            send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            answer = PasswordReadLine(fd);
        }
        close(fd);
    });
    return answer;
}

TEST(PasswordToolProgram, AFailedSaveLeavesTheServiceAsItWas) {
    InstallTree tree;
    {
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", "Old-pass1"));
    }
    Child service;
    StartIsolated(&service, "/", false);
    ASSERT_TRUE(service.WaitFor("Remote-Manager listening on 127.0.0.1:15639")) << service.text;
    g_namespaceOf = service.pid;
    ASSERT_EQ(PasswordToolLoginAnswer(service.pid, "Old-pass1"), "230 write Logged in");
    const std::string before = tree.Read("conf/vxpasswd");

    // The new file cannot be made (a directory has its name; root writes
    // into a read-only directory, so that would not do).
    fs::create_directory(tree.dir.path / "conf" / "vxpasswd-new");
    auto [rc, out] = RunProgram({"-passwd", "root", "New-pass2"}, "/", JoinServiceNamespace);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("Password was not changed"), std::string::npos) << out;
    EXPECT_EQ(PasswordToolLoginAnswer(service.pid, "Old-pass1"), "230 write Logged in");
    EXPECT_NE(PasswordToolLoginAnswer(service.pid, "New-pass2"), "230 write Logged in");
    EXPECT_EQ(tree.Read("conf/vxpasswd"), before);

    // Once the file can be written, the change lands in both.
    fs::remove(tree.dir.path / "conf" / "vxpasswd-new");
    auto [rc2, out2] = RunProgram({"-passwd", "root", "New-pass2"}, "/", JoinServiceNamespace);
    EXPECT_EQ(rc2, 0) << out2;
    EXPECT_EQ(PasswordToolLoginAnswer(service.pid, "New-pass2"), "230 write Logged in");
    EXPECT_NE(PasswordToolLoginAnswer(service.pid, "Old-pass1"), "230 write Logged in");
    EXPECT_NE(tree.Read("conf/vxpasswd"), before);

    // An empty password word changes nothing: root still logs in with its
    // password (it was removed, refusing root's every login).
    const std::string set = tree.Read("conf/vxpasswd");
    auto [rc3, out3] = RunProgram({"-passwd", "root", ""}, "/", JoinServiceNamespace);
    EXPECT_EQ(rc3, 1) << out3;
    EXPECT_NE(out3.find("Password was not changed: the password given is empty"), std::string::npos) << out3;
    EXPECT_EQ(PasswordToolLoginAnswer(service.pid, "New-pass2"), "230 write Logged in");
    EXPECT_EQ(tree.Read("conf/vxpasswd"), set);

    kill(service.pid, SIGTERM);
    const int status = service.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << service.text;
}

}  // namespace
