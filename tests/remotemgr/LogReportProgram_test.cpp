// The built service program in an installation tree of its own and a
// network namespace of its own: the support-archive tool of its command
// line against the running service, and READ LOG and REPORT CREATE over the
// protocol.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>

#include "access/auth/InternalUserStore.h"
#include "support/CommandOutput.h"
#include "support/ServiceProgram.h"

namespace {

const bool g_programSet = (g_program = VX_PROGRAM_PATH, true);

std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        if (c != '\r') line += c;
    }
    return line.empty() ? "<closed>" : line;
}

std::string Ask(int fd, const std::string& line) {
    std::string data = line + "\r\n";
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    return ReadLine(fd);
}

// The lines of a dot block joined with LF.
std::string ReadBlock(int fd) {
    std::string text;
    for (std::string line = ReadLine(fd); line != "." && line != "<closed>"; line = ReadLine(fd))
        text += (line.rfind('.', 0) == 0 ? line.substr(1) : line) + "\n";
    return text;
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// The installation with password values in its configuration and a user
// for the protocol, the service started in its own network namespace.
class ServiceInTree {
public:
    bool Start() {
        std::string conf = tree.Read("conf/vigilox.conf");
        Replace(conf, "\t\tAUTH_PASS\r\n", "\t\tAUTH_PASS Zq9-Upstream\r\n");
        Replace(conf, "authldapbindpassword\r\n", "authldapbindpassword Zq9-Ldap\r\n");
        InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf", conf);
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        if (!store.SetPassword("root", "Adm1n-pass")) return false;
        StartIsolated(&service, "/", false);
        if (!service.WaitFor("Startup ZORVEK Kestrane...")) return false;
        const std::string pid = std::to_string(service.pid);
        isolated = fs::read_symlink("/proc/self/ns/net") != fs::read_symlink("/proc/" + pid + "/ns/net");
        return !isolated || service.WaitFor("Remote-Manager listening on 127.0.0.1:15639");
    }
    ~ServiceInTree() {
        if (service.pid > 0) {
            kill(service.pid, SIGTERM);
            service.WaitExit();
        }
    }
    // Runs the program with args in the service's namespace: (status, output).
    std::pair<int, std::string> Tool(const std::vector<std::string>& args) {
        Child tool;
        std::vector<std::string> argv = {g_program};
        argv.insert(argv.end(), args.begin(), args.end());
        StartInNamespaceOf(&tool, service.pid, argv);
        const int status = tool.WaitExit();
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, tool.text};
    }

    InstallTree tree;
    Child service;
    bool isolated = false;
};

TEST(LogReportProgram, SupportZipToolFetchesTheArchiveWithoutPasswords) {
    ServiceInTree s;
    ASSERT_TRUE(s.Start()) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";

    const auto [status, output] = s.Tool({"-createsupportzip", "proxylog"});
    EXPECT_EQ(status, 0) << output;
    const std::string prefix = "Successfully created " + s.tree.dir.path.string() + "/Kestrane_support_";
    const size_t at = output.find(prefix);
    ASSERT_NE(at, std::string::npos) << output;
    const size_t end = output.find(".zip.", at);
    ASSERT_NE(end, std::string::npos) << output;
    const std::string zip = output.substr(at + 21, end + 4 - at - 21);

    std::string listing;
    ASSERT_EQ(RunCommandOutput("unzip -Z1 " + zip, &listing), 0) << listing;
    for (const char* name : {"conf/vigilox.conf\n", "conf/local.conf\n", "log/vxlogfile.log\n", "report.txt\n"})
        EXPECT_NE(listing.find(name), std::string::npos) << name << " missing in\n" << listing;
    for (const char* name : {"vxpasswd", "vxstore.dat", "conf/cert"})
        EXPECT_EQ(listing.find(name), std::string::npos) << name << " present in\n" << listing;
    const std::string out = (s.tree.dir.path / "unzipped").string();
    std::string ignored;
    ASSERT_EQ(RunCommandOutput("unzip -q " + zip + " -d " + out, &ignored), 0);
    std::string found;
    RunCommandOutput("grep -rl 'Zq9-' " + out, &found);
    EXPECT_EQ(found, "") << "password values in the archive";
    std::string redacted;
    RunCommandOutput("grep -c 'AUTH_PASS \\*\\*\\*\\*\\*\\*\\*\\*' " + out + "/conf/vigilox.conf", &redacted);
    EXPECT_EQ(redacted, "1\n");
}

TEST(LogReportProgram, SupportZipToolWithoutServiceFailsAndLeavesNoFile) {
    InstallTree tree;
    const auto [status, output] = RunProgram({"-createsupportzip"}, "/", IsolateNetwork);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("Error: Could not download Support ZIP!"), std::string::npos) << output;
    for (const auto& entry : fs::directory_iterator(tree.dir.path))
        EXPECT_EQ(entry.path().filename().string().rfind("Kestrane_support_", 0), std::string::npos);
}

TEST(LogReportProgram, ReadLogAndReportCreateOverTheProtocol) {
    ServiceInTree s;
    ASSERT_TRUE(s.Start()) << s.service.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    std::vector<std::string> answers;
    std::string logText;
    std::string page;
    InNamespaceOf(s.service.pid, [&] {
        int fd = ConnectLoopback(15639);
        ASSERT_GE(fd, 0);
        timeval tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ReadLine(fd);
        Ask(fd, "GUIVERSION 1.9.0");
        answers.push_back(Ask(fd, "LOGIN root Adm1n-pass"));
        answers.push_back(Ask(fd, "READ LOG GLOBAL"));
        logText = ReadBlock(fd);
        answers.push_back(ReadLine(fd));
        answers.push_back(Ask(fd, "READ LOG SYSTEM"));
        answers.push_back(Ask(fd, "REPORT CREATE HTTP_Overview"));
        page = ReadBlock(fd);
        answers.push_back(ReadLine(fd));
        answers.push_back(Ask(fd, "REPORT CREATE NoSuchReport"));
        answers.push_back(Ask(fd, "REPORT CREATE"));
        close(fd);
    });
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "230 write Logged in",
                           "331 Transmitting text",
                           "230 Transfer complete",
                           "501 Syntax error in parameters or arguments",
                           "331 Transmitting text",
                           "230 Transfer complete",
                           "530 Error creating report: Report not found",
                           "501 Syntax error in parameters or arguments",
                       }));
    // The log text is the end of the global log file, from a whole line.
    ASSERT_FALSE(logText.empty());
    EXPECT_NE(s.tree.Read("log/global/vxlogfile.log").find(logText), std::string::npos) << logText;
    EXPECT_NE(page.find("<html"), std::string::npos) << page.substr(0, 400);
    EXPECT_NE(page.find("<h2>HTTP&#32;Overview</h2>"), std::string::npos) << page.substr(page.size() > 3000 ? page.size() - 3000 : 0);
}

}  // namespace
