#pragma once
// The mail proxies served end to end: the scanning harness (engine,
// snapshot with a scan setting), the real listener, dispatcher and a thread
// pool on 127.0.0.1 with the session entries the service binds at start,
// the gateways' debug log ("gw"), and peer programs (dovecot, a scripted
// line server, an aiosmtpd sink) started by the test and stopped when it
// ends. A line client speaks to the proxy.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../webproxy/GatewayServiceFixture.h"
#include "smtp/ScannerCoreHarness.h"
#include "core/sync/FEvent.h"
#include "mailproxy/frame/MailProxyBinding.h"
#include "net/SocketTestUtil.h"
#include "service/listen/SocketHandler.h"
#include "service/listen/SocketListenerTable.h"
#include "service/main/StartupBindings.h"
#include "service/threads/ThreadMgr.h"
#include "streams/ffile/FLogFileRegistry.h"
#include "support/PeerProcess.h"
#include "support/SourceDir.h"

namespace mailproxytest {

using gatewaytest::Pool;
using gatewaytest::StartOnPool;

template <typename F>
bool WaitUntil(F cond) {
    return gatewaytest::WaitUntil(cond, 30);
}

inline std::string Script(const char* name) { return VxSourcePath((std::string("tests/mailproxy/") + name).c_str()); }

inline bool PythonHas(const char* module) {
    return system((std::string(VxPython()) + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
}

inline bool HaveProgram(const char* name) {
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A peer program: its first output line is kept (the ports it serves); it
// stops when its standard input closes (then it is killed if it lingers).
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args) {
        testsupport::PeerProcess process;
        if (!testsupport::SpawnPeer(args, &process)) return;
        m_pid = process.pid;
        m_stdin = process.input;
        first = testsupport::FirstPeerLine(process.output);
        close(process.output);
        unsigned a = 0, b = 0;
        if (sscanf(first.c_str(), "PORTS %u %u", &a, &b) == 2 || sscanf(first.c_str(), "PORT %u", &a) == 1) {
            port = static_cast<u16>(a);
            port2 = static_cast<u16>(b);
        }
    }
    ~Peer() {
        if (m_stdin >= 0) close(m_stdin);
        if (m_pid <= 0) return;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    std::string first;
    u16 port = 0;
    u16 port2 = 0;

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
};

// A client of the proxy speaking lines.
class LineClient {
public:
    // Connected to port on 127.0.0.1; port 0: to be given a socket (Adopt).
    explicit LineClient(u16 port) : m_fd(port != 0 ? nettest::RawConnect(port) : -1) {}
    void Adopt(int fd) { m_fd = fd; }
    ~LineClient() {
        if (m_fd >= 0) close(m_fd);
    }
    void Send(const std::string& text) { SendRaw(text + "\r\n"); }
    void SendRaw(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // The next line without CR LF; "<closed>" when the proxy closed the
    // connection, "<timeout>" after 30 s.
    std::string Line() {
        std::string line = RawLine();
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    // Lines up to and including ".", as they came.
    std::string RawBlock() {
        std::string all;
        for (;;) {
            const std::string line = RawLine();
            if (line == "<closed>" || line == "<timeout>") return all + line;
            all += line;
            if (line == ".\r\n" || line == ".\n") return all;
        }
    }
    // The next line with its line end as it came.
    std::string RawLine() {
        for (;;) {
            const size_t lf = m_pending.find('\n');
            if (lf != std::string::npos) {
                std::string line = m_pending.substr(0, lf + 1);
                m_pending.erase(0, lf + 1);
                return line;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) return "<timeout>";
            char buffer[65536];
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return "<closed>";
            m_pending.append(buffer, static_cast<size_t>(n));
        }
    }
    // Lines up to and including ".", joined with CR LF.
    std::string Block() {
        std::string all;
        for (;;) {
            const std::string line = Line();
            if (line == "<closed>" || line == "<timeout>") return all + line;
            all += line + "\r\n";
            if (line == ".") return all;
        }
    }

private:
    int m_fd;
    std::string m_pending;
};

// The bytes of a mail as a server sends it: dot-stuffed, CR LF, ".".
inline std::string DotStuffed(const std::string& mail) {
    std::string out;
    size_t at = 0;
    while (at < mail.size()) {
        size_t end = mail.find("\r\n", at);
        if (end == std::string::npos) end = mail.size();
        const std::string line = mail.substr(at, end - at);
        out += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
        at = end + 2;
    }
    return out + ".\r\n";
}

// Back from a multi-line answer to the bytes it carries: without the
// status line, unstuffed, up to the "." line.
inline std::string Unstuffed(const std::string& answer) {
    std::string held;
    const size_t first = answer.find("\r\n");
    for (size_t at = first == std::string::npos ? answer.size() : first + 2; at < answer.size();) {
        const size_t end = answer.find("\r\n", at);
        if (end == std::string::npos) break;
        const std::string line = answer.substr(at, end - at);
        at = end + 2;
        if (line == ".") break;
        held += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
    }
    return held;
}

// A dovecot serving POP3 and IMAP with one mailbox user/password holding
// the given mails.
class DovecotPeer {
public:
    explicit DovecotPeer(const std::vector<std::string>& mails, const std::string& user = "alice",
                         const std::string& password = "secret") {
        char pattern[] = "/tmp/vxdovecot_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        root = pattern;
        chmod(root.c_str(), 0755);  // the mail user of a root run reads it
        const std::string cur = root + "/home/" + user + "/Maildir/cur/";
        std::filesystem::create_directories(cur);
        for (size_t i = 0; i < mails.size(); ++i)
            mailtest::WriteFile(cur + std::to_string(1000 + i) + ".M1P1.test:2,S", mails[i]);
        peer = std::make_unique<Peer>(std::vector<std::string>{VxPython(), Script("dovecot_peer.py"), root, user, password});
    }
    ~DovecotPeer() {
        peer.reset();
        if (!root.empty()) std::filesystem::remove_all(root);
    }
    u16 Pop3Port() const { return peer != nullptr ? peer->port : 0; }
    u16 ImapPort() const { return peer != nullptr ? peer->port2 : 0; }
    std::string root;
    std::unique_ptr<Peer> peer;
};

class MailProxyTest : public mailtest::ScannerCoreTest {
protected:
    void SetUp() override {
        ScannerCoreTest::SetUp();
        setUp = true;
        if (HasFatalFailure()) return;
        std::filesystem::create_directories(dir + "/debug");
        GetLogFileRegistry().Configure(1, (dir + "/debug").c_str(), 0);
        Pool();
        // The entries the service gives the listeners at start.
        ASSERT_EQ(g_startupBindings.bindMailProxies, &BindMailProxies);
        g_startupBindings.bindMailProxies();
        handler = new SocketHandler;
        SocketHandler::DispatchHooks hooks;
        hooks.startSession = StartOnPool;
        ASSERT_TRUE(handler->StartThreads(nullptr, hooks));
    }
    void TearDown() override {
        if (!setUp) return;  // skipped before anything was made
        if (handler != nullptr) {
            Configure("", "", SVC_HTTP);
            for (SocketHandler::instance* l : {&g_listenPOP3, &g_listenNNTP, &g_listenSMTP_T, &g_listenIMAP}) l->Update();
            EXPECT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; }));
            delete handler;
        }
        GetLogFileRegistry().Configure(0, "", 0);
        ScannerCoreTest::TearDown();
    }

    // Serves one proxy on a fresh port: section is "POP3", "NNTP", "IMAP"
    // or "SMTP"; keys are the section's further lines; scan the scan
    // setting.
    // address: the listener's.
    void Serve(const std::string& section, const std::string& keys,
               const std::string& scan = "<virusfilter>\nenable yes\ninsertwarning yes\n</virusfilter>\n",
               const std::string& address = "127.0.0.1") {
        port = nettest::UnusedPort();
        const std::string text = "<" + section + "_PROXY>\n" + section + "_addr " + address + "\n" + section + "_port " +
                                 std::to_string(port) + "\nSCANNER_RULE default\n" + keys + "</" + section +
                                 "_PROXY>\n";
        const u32 mask = section == "POP3"   ? SVC_POP3
                         : section == "NNTP" ? SVC_NNTP
                         : section == "IMAP" ? SVC_IMAP
                                             : SVC_SMTP_T;
        Configure(scan, text, mask);
        SocketHandler::instance& listener = section == "POP3"   ? g_listenPOP3
                                            : section == "NNTP" ? g_listenNNTP
                                            : section == "IMAP" ? g_listenIMAP
                                                                : g_listenSMTP_T;
        listener.Update();
        ASSERT_TRUE(WaitUntil([this] {
            const int fd = nettest::RawConnect(port);
            if (fd < 0) return false;
            close(fd);
            return true;
        })) << "the listener did not open";
        // The probe connection's session ends before the test begins.
        ASSERT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; }));
    }

    // Serves the proxy of section in front of the server on 127.0.0.1:at
    // (its <section>_SERVER); keys: further lines of the section.
    void ServeBefore(const std::string& section, u16 at, const std::string& keys = "") {
        Serve(section, section + "_SERVER 127.0.0.1\n" + section + "_SERVER_PORT " + std::to_string(at) + "\n" + keys);
    }

    // The gateways' debug log ("gw"), all files.
    std::string GwLog() {
        std::string all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/debug"))
            if (e.is_regular_file()) all += mailtest::ReadFile(e.path().string());
        return all;
    }

    // A script file for line_peer.py.
    std::string PeerScript(const std::string& steps) {
        const std::string path = dir + "/peer" + std::to_string(++scripts) + ".txt";
        mailtest::WriteFile(path, steps);
        return path;
    }
    // listen: "ADDRESS PORT" to serve there.
    std::unique_ptr<Peer> LinePeer(const std::string& steps, const std::string& address = "", u16 at = 0) {
        std::vector<std::string> args{VxPython(), Script("line_peer.py"), PeerScript(steps), dir + "/peer.log"};
        if (!address.empty()) {
            args.push_back(address);
            args.push_back(std::to_string(at));
        }
        return std::make_unique<Peer>(args);
    }
    std::string PeerLog() { return mailtest::ReadFile(dir + "/peer.log"); }

    bool setUp = false;
    SocketHandler* handler = nullptr;
    u16 port = 0;
    int scripts = 0;
};

}  // namespace mailproxytest
