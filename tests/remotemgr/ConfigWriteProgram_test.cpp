// The built service program: WRITE CONFIG that names the digest of the text
// its own was made from (as the web console's commits do) is stored only
// while the file still holds that text. The digest is SHA-256 of the lines
// READ CONFIG delivers, each with a line feed (cross-checked with
// sha256sum), for files of every line-end form; a hand edit between the
// read and the write is refused and kept; a write without a digest (a
// cluster member's copy, the Windows program) replaces the file as before.
// And a reload of the file (-reloadcfg's signal) while a write loads its new
// text never puts the old text back in force behind the write's "active".

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "access/auth/InternalUserStore.h"
#include "support/ServiceProgram.h"

namespace fs = std::filesystem;

namespace {

const bool g_programSet = (g_program = VX_PROGRAM_PATH, true);

// One line without its CR LF (a lone CR inside stays).
std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line += c;
    }
    return line.empty() ? "<closed>" : line;
}

std::string Ask(int fd, const std::string& line) {
    std::string data = line + "\r\n";
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    return ReadLine(fd);
}

int RootSession() {
    int fd = ConnectLoopback(15639);
    if (fd < 0) return -1;
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ReadLine(fd);
    Ask(fd, "GUIVERSION 1.9.0");
    const std::string answer = Ask(fd, "LOGIN root Adm1n-pass");
    EXPECT_EQ(answer.rfind("230 ", 0), 0u) << answer;
    return fd;
}

// READ CONFIG: the lines of the block, dot-unstuffed; the final answer in
// *final.
std::vector<std::string> ReadConfig(int fd, std::string* final) {
    std::vector<std::string> lines;
    const std::string ready = Ask(fd, "READ CONFIG");
    EXPECT_EQ(ready, "333 Transmitting tree");
    for (;;) {
        std::string line = ReadLine(fd);
        if (line == "." || line == "<closed>") break;
        if (line.rfind('.', 0) == 0) line.erase(0, 1);
        lines.push_back(line);
    }
    *final = ReadLine(fd);
    return lines;
}

// command (WRITE CONFIG and its words) with text's lines as the tree; the
// final answer.
std::string WriteConfig(int fd, const std::string& command, const std::string& text) {
    const std::string ready = Ask(fd, command);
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
    return ReadLine(fd);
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

TEST(ConfigWriteProgram, AWriteNamingItsBaseIsStoredOnlyWhileTheFileHoldsThatText) {
    InstallTree tree;
    {
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", "Adm1n-pass"));
    }
    const fs::path conf = tree.dir.path / "conf" / "vigilox.conf";
    const std::string factory = tree.Read("conf/vigilox.conf");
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
    const fs::path scratch = tree.dir.path / "lines.txt";
    std::string lf;
    for (char ch : factory)
        if (ch != '\r') lf += ch;

    InNamespaceOf(c.pid, [&] {
        const int fd = RootSession();
        ASSERT_GE(fd, 0);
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
            EXPECT_EQ(WriteConfig(fd, "WRITE CONFIG " + base, lf + "# " + form.name + "\n"),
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
        EXPECT_EQ(WriteConfig(fd, "WRITE CONFIG " + base, lf + "# from the old text\n"),
                  "530 Configuration not applied: The configuration was changed since it was read");
        EXPECT_TRUE(tree.Read("conf/vigilox.conf") == edited) << "the hand edit was undone";
        // A base that is no digest at all is no match either.
        EXPECT_EQ(WriteConfig(fd, "WRITE CONFIG x", lf + "# from nowhere\n"),
                  "530 Configuration not applied: The configuration was changed since it was read");
        EXPECT_TRUE(tree.Read("conf/vigilox.conf") == edited) << "a text without a valid base went in";

        // Without a base the text replaces the file, as peers that send
        // none expect.
        EXPECT_EQ(WriteConfig(fd, "WRITE CONFIG", lf + "# whole replacement\n"), "231 Configuration fully active");
        EXPECT_NE(tree.Read("conf/vigilox.conf").find("# whole replacement"), std::string::npos);
        Ask(fd, "QUIT");
        close(fd);
    });
    for (const auto& entry : fs::directory_iterator(tree.dir.path / "tmp"))
        EXPECT_NE(entry.path().filename().string().rfind("rm-", 0), 0u) << entry.path();
    kill(c.pid, SIGTERM);
    const int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
}

// Whether something accepts connections on port (in the caller's namespace).
bool Accepts(u16 port) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

TEST(ConfigWriteProgram, AReloadDuringAWriteNeverPutsTheOldTextBackInForce) {
    InstallTree tree;
    {
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", "Adm1n-pass"));
    }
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
    StartIsolated(&c, "/", false);
    ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
    const std::string pid = std::to_string(c.pid);
    if (fs::read_symlink("/proc/self/ns/net") == fs::read_symlink("/proc/" + pid + "/ns/net")) {
        kill(c.pid, SIGTERM);
        c.WaitExit();
        GTEST_SKIP() << "no network namespace of its own for the program";
    }
    ASSERT_TRUE(c.WaitFor("Remote-Manager listening on 127.0.0.1:15639")) << c.text;
    ASSERT_TRUE(c.WaitFor("Startup complete")) << c.text;
    // The signal that -reloadcfg sends: the service's reload command.
    const int reloadSignal = 36;
    const char kReloaded[] = "VX-control: Configuration reloaded";
    InNamespaceOf(c.pid, [&] {
        const int fd = RootSession();
        ASSERT_GE(fd, 0);
        size_t reloads = c.Occurrences(kReloaded);
        // The reload is asked for a little later each time, so that some
        // arrive while the write's text loads (before, about one in four
        // ended with the old listener running behind the write's 231).
        for (int i = 0; i < 24; ++i) {
            const u16 port = static_cast<u16>(8081 + i % 2), old = static_cast<u16>(8082 - i % 2);
            const std::string text = listeningOn(port);
            const std::string ready = Ask(fd, "WRITE CONFIG");
            ASSERT_EQ(ready, "333 Receiving tree, end with <CR><LF>.<CR><LF>");
            std::string data;
            for (size_t at = 0; at < text.size();) {
                const size_t end = text.find('\n', at);
                data += text.substr(at, end - at) + "\r\n";
                at = end + 1;
            }
            data += ".\r\n";
            send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * (i % 8)));
            kill(c.pid, reloadSignal);
            EXPECT_EQ(ReadLine(fd), "231 Configuration fully active") << i;
            // Both loads done (the write's and the signal's), and what runs
            // is what the file and the answer say.
            reloads += 2;
            ASSERT_TRUE(c.WaitForCount(kReloaded, reloads)) << i << "\n" << c.text;
            EXPECT_TRUE(Accepts(port)) << i << ": the listener of the text written does not run";
            EXPECT_FALSE(Accepts(old)) << i << ": the listener of the old text runs";
            EXPECT_NE(tree.Read("conf/vigilox.conf").find("listen 127.0.0.1:" + std::to_string(port)),
                      std::string::npos);
        }
        Ask(fd, "QUIT");
        close(fd);
    });
    kill(c.pid, SIGTERM);
    const int status = c.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << c.text;
}

}  // namespace
