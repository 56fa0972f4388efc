// The built service program: WRITE CONFIG against the running service (the
// file, its backup, the reload and the answers; a write that names its base,
// a reload during a write), and the command-line tools that talk to the
// service, against a scripted remote-manager peer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "access/auth/InternalUserStore.h"
#include "support/ServiceProgram.h"

namespace fs = std::filesystem;

namespace {

std::string ConfigReadLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        if (c != '\r') line += c;
    }
    return line.empty() ? "<closed>" : line;
}

std::string ConfigAsk(int fd, const std::string& line) {
    std::string data = line + "\r\n";
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    return ConfigReadLine(fd);
}

// A logged-in session on the service's port; -1 when the login failed
// (the answer goes to *answer).
int Session(const char* user, const char* password, std::string* answer) {
    int fd = ConnectLoopback(15639);
    if (fd < 0) return -1;
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ConfigReadLine(fd);
    ConfigAsk(fd, "GUIVERSION 1.9.0");
    *answer = ConfigAsk(fd, std::string("LOGIN ") + user + " " + password);
    if (answer->rfind("230 ", 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string LoginAnswer(const char* user, const char* password) {
    std::string answer;
    int fd = Session(user, password, &answer);
    if (fd >= 0) close(fd);
    return answer;
}

// command (WRITE CONFIG and its words) with text as the tree (CR dropped);
// the final answer. afterSend runs between the tree and the answer.
std::string WriteConfig(int fd, const std::string& text, const std::string& command = "WRITE CONFIG",
                        const std::function<void()>& afterSend = {}) {
    const std::string ready = ConfigAsk(fd, command);
    if (ready != "333 Receiving tree, end with <CR><LF>.<CR><LF>") return "unexpected " + ready;
    std::string data;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        data += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
        at = end + 1;
    }
    data += ".\r\n";
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (afterSend) afterSend();
    return ConfigReadLine(fd);
}

std::string WithCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(ConfigProgram, WriteConfigReplacesTheFileOnlyAfterALoadThatWorked) {
    InstallTree tree;
    {
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", "Adm1n-pass"));
        ASSERT_TRUE(store.SetPassword("extra", "Extra-pass1"));
    }
    const std::string factory = tree.Read("conf/vigilox.conf");
    std::string withExtra = factory;
    const size_t root = withExtra.find("<USER_ROOT>");
    ASSERT_NE(root, std::string::npos);
    withExtra.insert(root, "<USER_EXTRA>\nRIGHTS read\n</USER_EXTRA>\n");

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
    const fs::path conf = tree.dir.path / "conf";
    InNamespaceOf(c.pid, [&] {
        EXPECT_EQ(LoginAnswer("extra", "Extra-pass1"), "530 Not logged in, authentication failed");
        std::string answer;
        int fd = Session("root", "Adm1n-pass", &answer);
        ASSERT_GE(fd, 0) << answer;

        // A text that does not load: one line, the cause (not the note on
        // a line passed over) and no internal file name; the file
        // untouched, no backup made.
        answer = WriteConfig(fd, "\x01\n<BROKEN\n");
        EXPECT_EQ(answer, "530 Configuration not applied: line 2: section line without '>'");
        EXPECT_TRUE(tree.Read("conf/vigilox.conf") == factory) << "the main file changed";
        EXPECT_FALSE(fs::exists(conf / "vigilox.conf~"));
        answer = WriteConfig(fd, "");
        EXPECT_EQ(answer, "530 Configuration not applied: Failed to parse the configuration") << answer;

        // A listener the new text asks for cannot open (the web API's port,
        // once it listens): in force, but the answer says what does not run
        // and why.
        ASSERT_TRUE(c.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << c.text;
        std::string busyPort = factory;
        const size_t httpProxy = busyPort.find("<HTTP_PROXY>\r\n");
        ASSERT_NE(httpProxy, std::string::npos);
        busyPort.insert(httpProxy + strlen("<HTTP_PROXY>\r\n"), "\tlisten 127.0.0.1:443\r\n");
        EXPECT_EQ(WriteConfig(fd, busyPort),
                  "232 Configuration not fully active: Service HTTP failed to listen on 127.0.0.1:443: "
                  "Couldn't bind socket to specified address/port (Address already in use)");
        EXPECT_TRUE(tree.Read("conf/vigilox.conf") == WithCrLf(busyPort)) << "the text is not in force";
        EXPECT_EQ(WriteConfig(fd, factory), "231 Configuration fully active");

        // A good text: in force at once, in the file, the old file the backup.
        EXPECT_EQ(WriteConfig(fd, withExtra), "231 Configuration fully active");
        EXPECT_TRUE(tree.Read("conf/vigilox.conf") == WithCrLf(withExtra)) << "the main file is not the text sent";
        EXPECT_TRUE(tree.Read("conf/vigilox.conf~") == factory) << "the backup is not the old file";
        EXPECT_EQ(LoginAnswer("extra", "Extra-pass1"), "230 read Logged in");

        // The file cannot be replaced (a directory where the backup goes):
        // 530, the file stays, and so does the configuration it holds.
        fs::remove(conf / "vigilox.conf~");
        fs::create_directories(conf / "vigilox.conf~" / "blocker");
        EXPECT_EQ(WriteConfig(fd, factory), "530 Configuration not applied: Could not replace configuration file "
                                            "(cannot write '" + (conf / "vigilox.conf~").string() +
                                            "': Is a directory)");
        EXPECT_TRUE(tree.Read("conf/vigilox.conf") == WithCrLf(withExtra)) << "the main file is not the text sent";
        EXPECT_EQ(LoginAnswer("extra", "Extra-pass1"), "230 read Logged in");
        ConfigAsk(fd, "QUIT");
        close(fd);
    });
    // No received text is left in tmp/.
    for (const auto& entry : fs::directory_iterator(tree.dir.path / "tmp"))
        EXPECT_NE(entry.path().filename().string().rfind("rm-", 0), 0u) << entry.path();
    kill(c.pid, SIGTERM);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The password tool against the running service: the user file changes and
// the new password logs in while the old one no longer does.
TEST(ConfigProgram, PasswordToolChangesTheRunningServicesUserFile) {
    InstallTree tree;
    {
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", "Adm1n-pass"));
    }
    const std::string before = tree.Read("conf/vxpasswd");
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
    InNamespaceOf(c.pid, [&] {
        EXPECT_EQ(LoginAnswer("root", "Adm1n-pass").rfind("230 ", 0), 0u);
        auto [code, output] = RunProgram({"-passwd", "root", "N3w-pass9"});
        EXPECT_EQ(code, 0) << output;
        EXPECT_NE(output.find("Password changed"), std::string::npos) << output;
        EXPECT_EQ(LoginAnswer("root", "N3w-pass9").rfind("230 ", 0), 0u);
        EXPECT_EQ(LoginAnswer("root", "Adm1n-pass"), "530 Not logged in, authentication failed");
    });
    const std::string after = tree.Read("conf/vxpasswd");
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("root"), std::string::npos) << after;
    EXPECT_EQ(after.find("N3w-pass9"), std::string::npos) << "the password is stored in the clear";
    // An empty password word (a variable left unset) changes nothing: the
    // tool says so, ends 1, and the password in force still logs in.
    InNamespaceOf(c.pid, [&] {
        auto [code, output] = RunProgram({"-passwd", "root", ""});
        EXPECT_EQ(code, 1) << output;
        EXPECT_NE(output.find("Password was not changed: the password given is empty"), std::string::npos) << output;
        EXPECT_EQ(LoginAnswer("root", "N3w-pass9").rfind("230 ", 0), 0u);
    });
    kill(c.pid, SIGTERM);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The service runs on the backup because the main file does not load: a
// written configuration replaces the main file and leaves that backup, the
// last good text, as it was.
TEST(ConfigProgram, BackupInForceIsKeptWhenTheMainFileIsReplaced) {
    InstallTree tree;
    {
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", "Adm1n-pass"));
    }
    const std::string factory = tree.Read("conf/vigilox.conf");
    InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf~", factory);
    InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf", "<BROKEN\n");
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
    std::string changed = factory;
    changed += "\n# written by the administrator\n";
    InNamespaceOf(c.pid, [&] {
        std::string answer;
        int fd = Session("root", "Adm1n-pass", &answer);
        ASSERT_GE(fd, 0) << answer;
        EXPECT_EQ(WriteConfig(fd, changed), "231 Configuration fully active");
        close(fd);
    });
    EXPECT_TRUE(tree.Read("conf/vigilox.conf") == WithCrLf(changed)) << "the main file is not the text sent";
    EXPECT_TRUE(tree.Read("conf/vigilox.conf~") == factory) << "the backup in force was replaced";
    kill(c.pid, SIGTERM);
    int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
}

// The service of tree, root's password set, started in a network namespace
// of its own with its remote manager listening; false (and stopped) when
// the program got no namespace of its own.
bool StartRootService(InstallTree& tree, Child& c) {
    {
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        EXPECT_TRUE(store.SetPassword("root", "Adm1n-pass"));
    }
    StartIsolated(&c, "/", false);
    EXPECT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
    const std::string pid = std::to_string(c.pid);
    if (fs::read_symlink("/proc/self/ns/net") == fs::read_symlink("/proc/" + pid + "/ns/net")) {
        kill(c.pid, SIGTERM);
        c.WaitExit();
        return false;
    }
    EXPECT_TRUE(c.WaitFor("Remote-Manager listening on 127.0.0.1:15639")) << c.text;
    return true;
}

// READ CONFIG: the lines of the block, dot-unstuffed; the final answer in
// *final.
std::vector<std::string> ReadConfig(int fd, std::string* final) {
    std::vector<std::string> lines;
    const std::string ready = ConfigAsk(fd, "READ CONFIG");
    EXPECT_EQ(ready, "333 Transmitting tree");
    for (;;) {
        std::string line = ConfigReadLine(fd);
        if (line == "." || line == "<closed>") break;
        if (line.rfind('.', 0) == 0) line.erase(0, 1);
        lines.push_back(line);
    }
    *final = ConfigReadLine(fd);
    return lines;
}

// sha256sum of the lines, each followed by a line feed.
std::string Sha256OfLines(const fs::path& scratch, const std::vector<std::string>& lines) {
    {
        std::ofstream out(scratch, std::ios::binary);
        for (const std::string& line : lines) out << line << '\n';
    }
    Child c;
    StartCommand(&c, {"sha256sum", scratch.string()});
    const int status = c.WaitExit(60);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text;
    return c.text.substr(0, 64);
}

TEST(ConfigProgram, AWriteNamingItsBaseIsStoredOnlyWhileTheFileHoldsThatText) {
    InstallTree tree;
    const fs::path conf = tree.dir.path / "conf" / "vigilox.conf";
    const std::string factory = tree.Read("conf/vigilox.conf");
    Child c;
    if (!StartRootService(tree, c)) GTEST_SKIP() << "no network namespace of its own for the program";
    const fs::path scratch = tree.dir.path / "lines.txt";
    std::string lf;
    for (char ch : factory)
        if (ch != '\r') lf += ch;

    InNamespaceOf(c.pid, [&] {
        std::string answer;
        const int fd = Session("root", "Adm1n-pass", &answer);
        ASSERT_GE(fd, 0) << answer;
        // The file in every line-end form the service takes: the base a
        // client computes from what READ CONFIG delivered matches, and the
        // write goes in.
        struct Form {
            const char* name;
            std::string bytes;
        };
        const Form forms[] = {
            {"CR LF", factory},
            {"LF", lf},
            {"no line end after the last line", lf + "# last"},
            {"blank lines and blanks at the end", lf + "\n\n# trailing blanks   \n\t\n"},
        };
        for (const Form& form : forms) {
            { std::ofstream(conf, std::ios::binary) << form.bytes; }
            std::string final;
            const std::vector<std::string> lines = ReadConfig(fd, &final);
            EXPECT_EQ(final.rfind("231 ", 0), 0u) << form.name << ": " << final;
            const std::string base = Sha256OfLines(scratch, lines);
            EXPECT_EQ(WriteConfig(fd, lf + "# " + form.name + "\n", "WRITE CONFIG " + base),
                      "231 Configuration fully active")
                << form.name;
            EXPECT_NE(tree.Read("conf/vigilox.conf").find(std::string("# ") + form.name), std::string::npos)
                << form.name << ": the text sent is not in the file";
        }

        // A hand edit between the read and the write: refused, the edit
        // stays, and no received text is left behind.
        std::string final;
        const std::string base = Sha256OfLines(scratch, ReadConfig(fd, &final));
        const std::string edited = tree.Read("conf/vigilox.conf") + "# edited by hand\r\n";
        { std::ofstream(conf, std::ios::binary) << edited; }
        EXPECT_EQ(WriteConfig(fd, lf + "# from the old text\n", "WRITE CONFIG " + base),
                  "530 Configuration not applied: The configuration was changed since it was read");
        EXPECT_TRUE(tree.Read("conf/vigilox.conf") == edited) << "the hand edit was undone";
        // A base that is no digest at all is no match either.
        EXPECT_EQ(WriteConfig(fd, lf + "# from nowhere\n", "WRITE CONFIG x"),
                  "530 Configuration not applied: The configuration was changed since it was read");
        EXPECT_TRUE(tree.Read("conf/vigilox.conf") == edited) << "a text without a valid base went in";

        // Without a base the text replaces the file, as peers that send
        // none expect.
        EXPECT_EQ(WriteConfig(fd, lf + "# whole replacement\n"), "231 Configuration fully active");
        EXPECT_NE(tree.Read("conf/vigilox.conf").find("# whole replacement"), std::string::npos);
        ConfigAsk(fd, "QUIT");
        close(fd);
    });
    for (const auto& entry : fs::directory_iterator(tree.dir.path / "tmp"))
        EXPECT_NE(entry.path().filename().string().rfind("rm-", 0), 0u) << entry.path();
    kill(c.pid, SIGTERM);
    const int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
}

// A hand save of the file that lands while a write naming its base is
// loaded is never overwritten: the write is refused (or, saved after the
// replacement, the save simply follows it). Either way the file ends as
// saved by hand.
TEST(ConfigProgram, AHandSaveDuringAWriteIsNeverOverwritten) {
    InstallTree tree;
    const fs::path conf = tree.dir.path / "conf" / "vigilox.conf";
    Child c;
    if (!StartRootService(tree, c)) GTEST_SKIP() << "no network namespace of its own for the program";
    const fs::path scratch = tree.dir.path / "lines.txt";
    InNamespaceOf(c.pid, [&] {
        std::string answer;
        const int fd = Session("root", "Adm1n-pass", &answer);
        ASSERT_GE(fd, 0) << answer;
        for (int i = 0; i < 12; ++i) {
            std::string final;
            const std::string base = Sha256OfLines(scratch, ReadConfig(fd, &final));
            const std::string current = tree.Read("conf/vigilox.conf");
            const std::string hand = current + "# saved by hand " + std::to_string(i) + "\r\n";
            // The save comes a little later each time, so that some land
            // while the written text loads.
            answer = WriteConfig(fd, current + "# written " + std::to_string(i) + "\r\n", "WRITE CONFIG " + base, [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
                std::ofstream(conf, std::ios::binary) << hand;
            });
            EXPECT_TRUE(answer.rfind("231 ", 0) == 0 || answer.rfind("232 ", 0) == 0 ||
                        answer == "530 Configuration not applied: The configuration was changed since it was read")
                << i << ": " << answer;
            EXPECT_TRUE(tree.Read("conf/vigilox.conf") == hand) << i << ": the hand save was overwritten (" << answer << ")";
        }
        ConfigAsk(fd, "QUIT");
        close(fd);
    });
    kill(c.pid, SIGTERM);
    c.WaitExit();
}

// Whether something accepts connections on port (in the caller's namespace).
bool Accepts(u16 port) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

TEST(ConfigProgram, AReloadDuringAWriteNeverPutsTheOldTextBackInForce) {
    InstallTree tree;
    std::string lf;
    for (char ch : tree.Read("conf/vigilox.conf"))
        if (ch != '\r') lf += ch;
    const size_t proxy = lf.find("<HTTP_PROXY>\n");
    ASSERT_NE(proxy, std::string::npos);
    auto listeningOn = [&](u16 port) {
        std::string text = lf;
        text.insert(proxy + strlen("<HTTP_PROXY>\n"), "\tlisten 127.0.0.1:" + std::to_string(port) + "\n");
        return text;
    };
    Child c;
    if (!StartRootService(tree, c)) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(c.WaitFor("Startup complete")) << c.text;
    // The signal that -reloadcfg sends: the service's reload command.
    const int reloadSignal = 36;
    const char kReloaded[] = "VX-control: Configuration reloaded";
    InNamespaceOf(c.pid, [&] {
        std::string login;
        const int fd = Session("root", "Adm1n-pass", &login);
        ASSERT_GE(fd, 0) << login;
        size_t reloads = c.Occurrences(kReloaded);
        // The reload is asked for a little later each time, so that some
        // arrive while the write's text loads (before, about one in four
        // ended with the old listener running behind the write's 231).
        for (int i = 0; i < 24; ++i) {
            const u16 port = static_cast<u16>(8081 + i % 2), old = static_cast<u16>(8082 - i % 2);
            const std::string answer = WriteConfig(fd, listeningOn(port), "WRITE CONFIG", [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2 * (i % 8)));
                kill(c.pid, reloadSignal);
            });
            EXPECT_EQ(answer, "231 Configuration fully active") << i;
            // Both loads done (the write's and the signal's), and what runs
            // is what the file and the answer say.
            reloads += 2;
            ASSERT_TRUE(c.WaitForCount(kReloaded, reloads)) << i << "\n" << c.text;
            // A listener closes a moment after its module took the text;
            // the old text in force stays so.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!(Accepts(port) && !Accepts(old)) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(Accepts(port)) << i << ": the listener of the text written does not run";
            EXPECT_FALSE(Accepts(old)) << i << ": the listener of the old text runs";
            EXPECT_NE(tree.Read("conf/vigilox.conf").find("listen 127.0.0.1:" + std::to_string(port)),
                      std::string::npos);
        }
        ConfigAsk(fd, "QUIT");
        close(fd);
    });
    kill(c.pid, SIGTERM);
    const int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
}

// A remote-manager peer on a loopback port that greets, records the first
// request line and answers it with its reply lines.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<std::string> replies) : m_replies(std::move(replies)) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(m_listener, 4), 0);
        socklen_t length = sizeof a;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedPeer() {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    u16 port = 0;
    std::string request;
    std::atomic<int> connections{0};

private:
    void Serve() {
        while (!m_stop) {
            pollfd p = {m_listener, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept(m_listener, nullptr, nullptr);
            if (fd < 0) continue;
            connections++;
            timeval tv{60, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string greeting = "220 ZORVEK Kestrane Remote-Manager for localhost\r\n";
            send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
            request = ConfigReadLine(fd);
            for (const std::string& reply : m_replies) {
                std::string line = reply + "\r\n";
                send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            }
            close(fd);
        }
    }
    std::vector<std::string> m_replies;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void PointToolsAt(InstallTree& tree, u16 port) {
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<REMOTEMANAGER>\nPORT " + std::to_string(port) +
                               "\n</REMOTEMANAGER>\n");
}

TEST(ConfigProgram, ToolsSendTheirRequestAndReportTheAnswer) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> replies;
        const char* request;
        int exitCode;
        const char* output;
    } cases[] = {
        {{"-passwd", "alice", "N3w pass"}, {"230 Password changed"}, " PASSWD SET alice \"N3w pass\"", 0,
         "Password changed"},
        {{"-PASSWD", "bob", "x"}, {"530 Unknown user"}, " PASSWD SET bob x", 1, "Password was not changed"},
        {{"-stop_soft", "5"}, {"230 Shutdown finished"}, " SERVICE RUNSTATE 180", 0,
         "Initiate soft shutdown - this will take a while (timeout 180 seconds)...\r\nShutdown FINISHED\r"},
        {{"-stop_soft", "600"}, {"230 Shutdown finished"}, " SERVICE RUNSTATE 600", 0,
         "Shutdown FINISHED"},
        // A refusal names the service's answer; every line ends with a line
        // feed, or the shell's prompt would overwrite it.
        {{"-stop_soft"}, {"501 Syntax error in parameters or arguments; Insufficient privileges"},
         " SERVICE RUNSTATE 180", 1,
         "Shutdown DENIED\r\nCause: the service answered 501 Syntax error in parameters or arguments; "
         "Insufficient privileges - it takes this request only from the user it runs as"},
        {{"-stop_soft"}, {"230 Shutdown finished"}, " SERVICE RUNSTATE 180", 0, "Shutdown FINISHED\r\n"},
        // A time-out that is no number of seconds asks for no shutdown at
        // all (it was read as 180, or wrapped around).
        {{"-stop_soft", "abc"}, {"230 Shutdown finished"}, "", 1,
         "Time-out 'abc' is not a number of seconds from 0 to 429496729 - nothing was sent to the service\r\n"},
        {{"-stop_soft", "3m"}, {"230 Shutdown finished"}, "", 1, "Time-out '3m' is not a number of seconds"},
        {{"-stop_soft", "-5"}, {"230 Shutdown finished"}, "", 1, "Time-out '-5' is not a number of seconds"},
        {{"-stop_soft", "4294967296"}, {"230 Shutdown finished"}, "", 1,
         "Time-out '4294967296' is not a number of seconds"},
    };
    for (const Case& k : cases) {
        InstallTree tree;
        ScriptedPeer peer(k.replies);
        PointToolsAt(tree, peer.port);
        auto [code, output] = RunProgram(k.args);
        EXPECT_EQ(peer.request, k.request) << k.args[0];
        EXPECT_EQ(code, k.exitCode) << k.args[0] << ": " << output;
        EXPECT_NE(output.find(k.output), std::string::npos) << k.args[0] << ": " << output;
        // A service that answered is running, refusal or not.
        EXPECT_EQ(output.find("not running"), std::string::npos) << k.args[0] << ": " << output;
    }
}

// Without a service to set it, the password tool fails and says to start
// the service (in a network namespace of its own: nothing listens there).
TEST(ConfigProgram, PasswordToolWithoutServiceSaysToStartIt) {
    InstallTree tree;
    auto [code, output] = RunProgram({"-passwd", "root", "N3w-pass9"}, "/", [] { LoopbackNamespace(false); });
    if (code == 125) GTEST_SKIP() << "no network namespace of its own for the program";
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("SetPassword Failed to connect"), std::string::npos) << output;
    EXPECT_NE(output.find("The service is not running: start it (vigilox_l64 -start, or -run in the foreground), "
                          "then set the password again"),
              std::string::npos)
        << output;
    EXPECT_EQ(tree.Read("conf/vxpasswd"), "");
}

// Without a service, "-stop_soft" says that none runs instead of a bare
// "DENIED".
TEST(ConfigProgram, SoftShutdownWithoutServiceSaysNoneRuns) {
    InstallTree tree;
    auto [code, output] = RunProgram({"-stop_soft"}, "/", [] { LoopbackNamespace(false); });
    if (code == 125) GTEST_SKIP() << "no network namespace of its own for the program";
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("Shutdown DENIED - service vigilox is not running\r\n"), std::string::npos) << output;
}

// An empty password on the command line (a variable left unset) would
// remove the user's password and refuse its every login: it is refused
// before anything is sent.
TEST(ConfigProgram, PasswordToolRefusesAnEmptyPasswordWord) {
    InstallTree tree;
    ScriptedPeer peer({"231 Password cleared"});
    PointToolsAt(tree, peer.port);
    auto [code, output] = RunProgram({"-passwd", "root", ""});
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("Password was not changed: the password given is empty (to remove the password of root, "
                          "whose logins are then refused, enter an empty password twice at the prompt of -passwd "
                          "root)\r\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(peer.connections.load(), 0);
}

// The tool turns echo off after its prompt: what is typed before that is
// shown by the terminal. Waits (up to 60 s) until the terminal of master
// echoes no more.
bool WaitForEchoOff(int master) {
    for (int i = 0; i < 6000; ++i) {
        termios mode;
        if (tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) == 0) return true;
        usleep(10000);
    }
    return false;
}

TEST(ConfigProgram, PasswordToolPromptsTwiceWithoutEcho) {
    struct Case {
        const char* first;
        const char* second;
        int exitCode;
        const char* output;
        const char* request;  // null: no connection
        const char* reply = "230 Password changed";
    } cases[] = {
        {"Typed-1\r", "Typed-2\r", 1, "Passwords do not match", nullptr},
        {"Typed-3\r", "Typed-3\r", 0, "Password changed", " PASSWD SET carol Typed-3"},
        {"Typed-4\r", "\x03", 1, "Password-change aborted.", nullptr},
        // Two empty entries remove the password, and the tool says what
        // that means.
        {"\r", "\r", 0, "carol has no password now: its logins are refused until one is set (-passwd carol)",
         " PASSWD SET carol", "231 Password cleared"},
    };
    for (const Case& k : cases) {
        InstallTree tree;
        ScriptedPeer peer({k.reply});
        PointToolsAt(tree, peer.port);
        Child c;
        Start(&c, {"-passwd", "carol"}, "/", true);
        ASSERT_TRUE(c.WaitFor("User carol, enter new password: ")) << c.text;
        ASSERT_TRUE(WaitForEchoOff(c.input)) << c.text;
        ASSERT_EQ(write(c.input, k.first, strlen(k.first)), static_cast<ssize_t>(strlen(k.first)));
        ASSERT_TRUE(c.WaitFor("User carol, retype new password: ")) << c.text;
        ASSERT_TRUE(WaitForEchoOff(c.input)) << c.text;
        ASSERT_EQ(write(c.input, k.second, strlen(k.second)), static_cast<ssize_t>(strlen(k.second)));
        int status = c.WaitExit();
        ASSERT_TRUE(WIFEXITED(status)) << c.text;
        EXPECT_EQ(WEXITSTATUS(status), k.exitCode) << k.first << c.text;
        // The message ends its line: after a bare "\r" the shell's prompt
        // would overwrite it (the terminal writes "\r\n" for each "\n").
        const size_t at = c.text.find(k.output);
        ASSERT_NE(at, std::string::npos) << k.first << c.text;
        const size_t end = c.text.find_first_not_of('\r', at + strlen(k.output));
        EXPECT_TRUE(end != std::string::npos && c.text[end] == '\n') << k.first << c.text;
        // Nothing typed shows on the terminal.
        EXPECT_EQ(c.text.find("Typed-"), std::string::npos) << c.text;
        if (k.request != nullptr) {
            EXPECT_EQ(peer.request, k.request);
        } else {
            EXPECT_EQ(peer.connections.load(), 0) << k.first;
        }
    }
}

}  // namespace
