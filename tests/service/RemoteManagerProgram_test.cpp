// The built service program serves the remote manager on the factory
// configuration's loopback port: greeting, version, LOGIN against the
// internal user store, READ CONFIG, and the configuration reload of an
// ISA/TMG session.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "access/auth/InternalUserStore.h"
#include "support/ServiceProgram.h"

namespace fs = std::filesystem;

namespace {

// Takes one byte per recv, so nothing after the newline is consumed and the next call starts at
// the next line. An empty line gives "", while an end, error or receive timeout before any text
// gives "<closed>"; after some text it gives that partial line.
std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        if (c != '\r') line += c;
    }
    return line.empty() ? "<closed>" : line;
}

// Returns only the first line of the answer; further lines stay in the socket for later ReadLine
// calls. MSG_NOSIGNAL keeps a connection the service has closed from ending the test with SIGPIPE.
std::string Ask(int fd, const std::string& line) {
    std::string data = line + "\r\n";
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    return ReadLine(fd);
}

TEST(RemoteManagerProgram, ServesTheFactoryPortOnLoopback) {
    InstallTree tree;
    {
        // The password is set before the program starts, and the block destroys the store object
        // before then.
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", "Adm1n-pass"));
    }
    Child c;
    StartIsolated(&c, "/", false);
    ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
    const std::string pid = std::to_string(c.pid);
    // Equal links mean that the program shares the test's network namespace, where the port could
    // belong to something else on the machine. The program is stopped and reaped first, because
    // GTEST_SKIP leaves the test at once.
    if (fs::read_symlink("/proc/self/ns/net") == fs::read_symlink("/proc/" + pid + "/ns/net")) {
        kill(c.pid, SIGTERM);
        c.WaitExit();
        GTEST_SKIP() << "no network namespace of its own for the program";
    }
    ASSERT_TRUE(c.WaitFor("Remote-Manager listening on 127.0.0.1:15639")) << c.text;
    std::vector<std::string> answers;
    // An ASSERT in this lambda returns from the lambda only. If the connection fails, answers
    // stays empty and the comparison below fails as well.
    InNamespaceOf(c.pid, [&] {
        int fd = ConnectLoopback(15639);
        ASSERT_GE(fd, 0);
        // Without this timeout a missing answer would block recv for good; with it ReadLine gives
        // up after 30 seconds without data.
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        answers.push_back(ReadLine(fd));
        answers.push_back(Ask(fd, "WEBAPI 10.0.0.1"));
        answers.push_back(Ask(fd, "GUIVERSION 1.9.0"));
        // The wrong password must cost only this attempt: the next LOGIN goes over the same
        // connection and has to succeed.
        answers.push_back(Ask(fd, "LOGIN root kest"));
        answers.push_back(Ask(fd, "LOGIN root Adm1n-pass"));
        answers.push_back(Ask(fd, "READ CONFIG"));
        std::string line;
        bool terminated = false;
        bool sawSection = false;
        // Ask took only the "333" line, so the tree is still unread. It ends at a line holding a
        // single dot; stopping at "<closed>" too keeps a lost connection from looping forever, and
        // terminated then stays false.
        while ((line = ReadLine(fd)) != "<closed>") {
            if (line == ".") {
                terminated = true;
                break;
            }
            if (line == "<REMOTEMANAGER>") sawSection = true;
        }
        EXPECT_TRUE(terminated);
        EXPECT_TRUE(sawSection);
        // The closing status follows the dot unasked, so it is read without sending a command.
        answers.push_back(ReadLine(fd));
        answers.push_back(Ask(fd, "QUIT"));
        close(fd);
    });
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "220 ZORVEK Kestrane Remote-Manager for localhost",
                           "501 Syntax error in parameters or arguments; Insufficient privileges",
                           "231 1.9.0 is compatible",
                           "530 Not logged in, authentication failed",  // no built-in password
                           "230 write Logged in",
                           "333 Transmitting tree",
                           "231 Configuration fully active",
                           "<closed>",
                       }));
    kill(c.pid, SIGTERM);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// No LOGIN is sent here: the same reload command is refused before TMGVERSION and accepted after
// it.
TEST(RemoteManagerProgram, TmgSessionReloadsTheConfiguration) {
    InstallTree tree;
    Child c;
    StartIsolated(&c, "/", false);
    ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
    const std::string pid = std::to_string(c.pid);
    if (fs::read_symlink("/proc/self/ns/net") == fs::read_symlink("/proc/" + pid + "/ns/net")) {
        kill(c.pid, SIGTERM);
        c.WaitExit();
        GTEST_SKIP() << "no network namespace of its own for the program";
    }
    ASSERT_TRUE(c.WaitFor("Remote-Manager listening on 127.0.0.1:15639")) << c.text;
    std::vector<std::string> answers;
    InNamespaceOf(c.pid, [&] {
        int fd = ConnectLoopback(15639);
        ASSERT_GE(fd, 0);
        // The answer to a reload tells its result, so the wait has to cover a whole configuration
        // load.
        timeval tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        answers.push_back(ReadLine(fd));
        answers.push_back(Ask(fd, "SERVICE RELOAD CFG"));
        answers.push_back(Ask(fd, "TMGVERSION 5.0.0"));
        answers.push_back(Ask(fd, "SERVICE RELOAD CFG"));
        // A file that does not load: the running configuration stays.
        InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf", "<BROKEN\n");
        answers.push_back(Ask(fd, "SERVICE RELOAD CFG"));
        answers.push_back(Ask(fd, "QUIT"));
        close(fd);
    });
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "220 ZORVEK Kestrane Remote-Manager for localhost",
                           "501 Syntax error in parameters or arguments; Insufficient privileges",
                           "231 5.0.0 is compatible",
                           "231 Configuration fully active",
                           "530 Configuration not applied",
                           "<closed>",
                       }));
    kill(c.pid, SIGTERM);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    // Read after the program has exited, so it can add no more lines. The accepted reload and the
    // failed one must each have left their own message.
    const std::string log = tree.Read("log/global/vxlogfile.log");
    EXPECT_NE(log.find("Remote-Manager[127.0.0.1]: ISA-UpdateConfig: updated config from 127.0.0.1"),
              std::string::npos) << log;
    EXPECT_NE(log.find("Remote-Manager[127.0.0.1]: ISA-UpdateConfig: loading new configuration failed"),
              std::string::npos) << log;
}

}  // namespace
