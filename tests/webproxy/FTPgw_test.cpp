// The FTP proxy served through the real listener, dispatcher and thread
// manager on 127.0.0.1, with python's ftplib as the client and a pyftpdlib
// server (python3-pyftpdlib) as the real server: listings, byte-identical
// downloads and uploads in passive and active mode, the commands the proxy
// answers itself, the no-bounce rule of PORT, the refusal of internal
// targets that no rule names, and log lines without passwords.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../access/AccessTestSupport.h"
#include "GatewayServiceFixture.h"
#include "config/ConfigSnapshot.h"
#include "streams/CfgTreeSupport.h"
#include "net/SocketTestUtil.h"
#include "scan/pipeline/Cache.h"
#include "service/listen/SocketHandler.h"
#include "service/listen/SocketListenerTable.h"
#include "service/log/FZvLogD.h"
#include "support/PeerProcess.h"
#include "streams/ffile/FLogFileRegistry.h"
#include "service/stats/ConnectionStats.h"
#include "service/threads/ThreadMgr.h"
#include "service/upstream/FTPclient.h"
#include "service/upstream/ProtoClientMgr.h"
#include "support/SourceDir.h"
#include "webproxy/FTPgw.h"

namespace {

namespace fs = std::filesystem;

const char* const kPython = VxPython();

using gatewaytest::Pool;
using gatewaytest::StartOnPool;
using gatewaytest::WaitUntil;

std::string FTPgwPeerScript() { return std::string(VxSourceDir()) + "/tests/webproxy/ftp_peer.py"; }

bool HavePyftpdlib() {
    return system((std::string(kPython) + " -c 'import pyftpdlib' >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string FTPgwRandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// The pyftpdlib server: started on a free port of 127.0.0.1, stopped by
// closing its standard input (then killed if it lingers).
class FtpServer {
public:
    explicit FtpServer(const std::string& root) {
        testsupport::PeerProcess process;
        if (!testsupport::SpawnPeer({kPython, FTPgwPeerScript(), "server", root}, &process)) return;
        m_pid = process.pid;
        m_stdin = process.input;
        sscanf(testsupport::FirstPeerLine(process.output).c_str(), "PORT %hu", &port);
        close(process.output);
    }
    ~FtpServer() {
        if (m_stdin >= 0) close(m_stdin);
        if (m_pid <= 0) return;
        for (int i = 0; i < 400; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    u16 port = 0;

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
};

class FTPgwTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HavePyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
        char pattern[] = "/tmp/ftpgw_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        root = dir + "/root";
        fs::create_directories(root + "/sub");
        g_zvlogProxy.Setup(0xFFFFFFFF, 0, (dir + "/proxy.log").c_str(), 1 << 22, nullptr, nullptr, 0, nullptr,
                           nullptr, 2000, 10000);
        g_zvlogGlobal.Setup(0xFFFFFFFF, 0, (dir + "/global.log").c_str(), 1 << 22, nullptr, nullptr, 0, nullptr,
                            nullptr, 2000, 10000);
        // The gateway's and the FTP client's debug lines ("gw").
        fs::create_directories(dir + "/debug");
        GetLogFileRegistry().Configure(1, (dir + "/debug").c_str(), 0);
        Pool();
        clientPool.SetFtpClientFactory(CreateFtpClient);
        cache = new Cache(&clientPool);
        cache->SetTempDirectory((dir + "/").c_str());
        SetServiceCache(cache);
        g_listenFTP.SetSessionEntry(FTPgw::Session);
        handler = new SocketHandler;
        SocketHandler::DispatchHooks hooks;
        hooks.startSession = StartOnPool;
        ASSERT_TRUE(handler->StartThreads(nullptr, hooks));
    }
    void TearDown() override {
        if (handler == nullptr) return;
        graph.reset();
        // A configuration without the FTP service closes the listener.
        ConfigSnapshot* off = new ConfigSnapshot();
        EXPECT_TRUE(LoadCfg(off, "<FTP_PROXY>\n</FTP_PROXY>\n"));
        off->SetServiceMask(0);
        ConfigSnapshot::SetCurrent(off);
        g_listenFTP.Update();
        ConfigSnapshot::SetCurrent(nullptr);
        EXPECT_TRUE(WaitUntil([] { return SocketHandler::GetRunningSessions() == 0; })) << Log("global.log");
        delete handler;
        SetServiceCache(nullptr);
        delete cache;
        g_zvlogProxy.CloseFile();
        g_zvlogGlobal.CloseFile();
        GetLogFileRegistry().Configure(0, "", 0);
        fs::remove_all(dir);
    }

    // Serves FTP on a fresh port of 127.0.0.1 with the rules of urls (the
    // permission set's URL rules; every client gets that set).
    void Serve(const std::string& urls) {
        port = nettest::UnusedPort();
        const std::string text = "<FTP_PROXY>\nFTP_addr 127.0.0.1\nFTP_port " + std::to_string(port) +
                                 "\n</FTP_PROXY>\n<ACCESS>\n<PERMISSIONS>\n<p>\n<URLS>\n" + urls +
                                 "</URLS>\n</p>\n</PERMISSIONS>\n<NETWORKS>\n000 0.0.0.0/0 allow set p\n"
                                 "</NETWORKS>\n</ACCESS>\n";
        graph = std::make_unique<acltest::Graph>(text, true);
        ASSERT_TRUE(graph->ok) << graph->error;
        graph->snapshot->SetServiceMask(SVC_FTP);
        graph->Install();
        g_listenFTP.Update();
    }

    // Runs a client scenario against the proxy and the server; its output.
    std::string Client(const std::string& scenario, u16 serverPort) {
        const std::string command = std::string(kPython) + " " + FTPgwPeerScript() + " client " + std::to_string(port) +
                                    " " + std::to_string(serverPort) + " " + scenario + " " + dir + " 2>&1";
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        if (p == nullptr) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }

    // The value of "name: value" in a client's output.
    static std::string Step(const std::string& out, const std::string& name) {
        const std::string key = "\n" + name + ": ";
        const std::string all = "\n" + out;
        const size_t at = all.find(key);
        if (at == std::string::npos) return "<missing>";
        const size_t begin = at + key.size();
        return all.substr(begin, all.find('\n', begin) - begin);
    }

    std::string Log(const char* name) { return ReadFile(dir + "/" + name); }
    // The debug lines of the gateway and the upstream client.
    std::string GwLog() {
        std::string all;
        for (const auto& entry : fs::directory_iterator(dir + "/debug"))
            if (entry.path().filename().string().find("gw") != std::string::npos) all += ReadFile(entry.path());
        return all;
    }

    std::string dir, root;
    u16 port = 0;
    ProtoClientMgr clientPool;
    Cache* cache = nullptr;
    SocketHandler* handler = nullptr;
    std::unique_ptr<acltest::Graph> graph;
};

// The rule that opens the loopback server: its address and its port.
std::string AllowLocalServer(u16 port) { return "000 allow url ftp://127.0.0.1:" + std::to_string(port) + "\n"; }

// LIST, NLST, directory changes, a 1 MiB download and two uploads arrive
// byte-identical in passive mode; a missing file gets the pipeline's error
// answer and the session goes on.
TEST_F(FTPgwTest, PassiveTransfersAreByteIdentical) {
    FtpServer server(root);
    ASSERT_NE(server.port, 0);
    const std::string big = FTPgwRandomBytes(1 << 20, 7);
    const std::string upload = FTPgwRandomBytes(300000, 8);
    WriteFile(root + "/big.bin", big);
    WriteFile(root + "/hello.txt", "hello\n");
    WriteFile(dir + "/send.bin", upload);
    Serve(AllowLocalServer(server.port));

    const std::string out = Client("transfers", server.port);
    EXPECT_EQ(Step(out, "pwd"), "/") << out;
    EXPECT_EQ(Step(out, "list"), "big.bin|hello.txt|sub") << out;
    EXPECT_EQ(Step(out, "nlst"), "big.bin|hello.txt|sub") << out;
    EXPECT_EQ(Step(out, "pwd2"), "/sub") << out;
    EXPECT_EQ(Step(out, "cdup").substr(0, 3), "250") << out;
    EXPECT_EQ(Step(out, "retr"), "226 Transfer complete.") << out;
    EXPECT_EQ(Step(out, "stor"), "226 Transfer complete.") << out;
    EXPECT_EQ(Step(out, "stor2"), "226 Transfer complete.") << out;
    EXPECT_EQ(Step(out, "size").substr(0, 3), "213") << out;
    EXPECT_NE(Step(out, "missing").find("no such file or directory"), std::string::npos) << out;
    EXPECT_EQ(Step(out, "quit"), "221 ZORVEK Kestrane FTP-Gateway closing connection.") << out;
    EXPECT_TRUE(ReadFile(dir + "/got.bin") == big) << "download differs";
    EXPECT_TRUE(ReadFile(root + "/sub/up.bin") == upload) << "upload differs";
    EXPECT_TRUE(ReadFile(root + "/up2.bin") == upload) << "second upload differs";

    ASSERT_TRUE(WaitUntil([&] { return Log("proxy.log").find("\"RETR /big.bin\"") != std::string::npos; }))
        << Log("proxy.log");
    const std::string log = Log("proxy.log");
    EXPECT_NE(log.find("tcp_server_ftp_" + std::to_string(port) + "_127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("\"226 Transfer complete.\""), std::string::npos) << log;
    // The failed download is logged with the reply the client got, not as
    // "OK".
    const size_t missing = log.find("\"RETR /nosuch.bin\"");
    ASSERT_NE(missing, std::string::npos) << log;
    const std::string missingLine = log.substr(missing, log.find('\n', missing) - missing);
    EXPECT_EQ(missingLine.find("\"OK\""), std::string::npos) << missingLine;
    EXPECT_NE(missingLine.find("no such file or directory"), std::string::npos) << missingLine;
    for (const std::string& text : {log, Log("global.log"), GwLog()})
        EXPECT_EQ(text.find("guest@example.test"), std::string::npos) << "password in a log: " << text;
}

// Active mode: the proxy connects to the client's PORT address.
TEST_F(FTPgwTest, ActiveTransfersAreByteIdentical) {
    FtpServer server(root);
    ASSERT_NE(server.port, 0);
    const std::string big = FTPgwRandomBytes(200000, 9);
    WriteFile(root + "/big.bin", big);
    WriteFile(dir + "/send.bin", FTPgwRandomBytes(70000, 10));
    Serve(AllowLocalServer(server.port));

    const std::string out = Client("active", server.port);
    EXPECT_EQ(Step(out, "list"), "big.bin|sub") << out;
    EXPECT_EQ(Step(out, "retr"), "226 Transfer complete.") << out;
    EXPECT_EQ(Step(out, "stor"), "226 Transfer complete.") << out;
    EXPECT_TRUE(ReadFile(dir + "/got.bin") == big) << "download differs";
    EXPECT_TRUE(ReadFile(root + "/sub/up.bin") == ReadFile(dir + "/send.bin")) << "upload differs";
}

// The commands the proxy answers itself, PORT only to the client's own
// address and ports >= 1024 (for this local client: a port it listens on
// itself, never the proxy's own), no relayed EPRT, no "/../" paths, a refused
// upload, a download broken off by the client; a password inside the user
// name is dropped and neither password reaches a log.
TEST_F(FTPgwTest, CommandsPortRulesAndMaskedPasswords) {
    FtpServer server(root);
    ASSERT_NE(server.port, 0);
    const std::string huge = FTPgwRandomBytes(16 << 20, 21);
    WriteFile(root + "/huge.bin", huge);
    Serve(AllowLocalServer(server.port));

    const std::string out = Client("commands", server.port);
    // A refused upload answers with the upstream error; a download the
    // client breaks off answers 426, and the next one is whole again.
    EXPECT_NE(Step(out, "stor_denied").find("failed to initiate upload"), std::string::npos) << out;
    EXPECT_EQ(Step(out, "abort").substr(0, 26), "ERR 426 Transfer aborted: ") << out;
    EXPECT_EQ(Step(out, "again"), "226 Transfer complete.") << out;
    EXPECT_TRUE(ReadFile(dir + "/again.bin") == huge) << "download after the abort differs";
    EXPECT_EQ(Step(out, "type_a"), "200 Type A ignored - will use Type I.") << out;
    EXPECT_EQ(Step(out, "type_e"), "ERR 501 Only Type I and Type A is supported.") << out;
    EXPECT_EQ(Step(out, "rest"), "ERR 500 Transfer-resume not implemented yet.") << out;
    EXPECT_EQ(Step(out, "retr_nodata"), "ERR 425 No data-connection") << out;
    EXPECT_EQ(Step(out, "port_other").substr(0, 7), "ERR 501") << out;
    EXPECT_EQ(Step(out, "port_low").substr(0, 7), "ERR 501") << out;
    EXPECT_EQ(Step(out, "port_short"), "ERR 501 Syntax error in PORT-parameters.") << out;
    EXPECT_EQ(Step(out, "port_own"), "200 PORT command successfull.") << out;
    EXPECT_EQ(Step(out, "port_gateway").substr(0, 7), "ERR 501") << out;
    EXPECT_EQ(Step(out, "eprt"), "ERR 502 Command not implemented.") << out;
    EXPECT_EQ(Step(out, "dotdot"), "ERR 550 Invalid pathname") << out;
    EXPECT_EQ(Step(out, "quit").substr(0, 3), "221") << out;

    ASSERT_TRUE(WaitUntil([&] { return GwLog().find("Thread exited") != std::string::npos; })) << GwLog();
    for (const std::string& log : {Log("proxy.log"), Log("global.log"), GwLog()}) {
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
        EXPECT_EQ(log.find("inline-secret"), std::string::npos) << log;
    }
    const std::string gw = GwLog();
    EXPECT_NE(gw.find("<< 'PASS ****'"), std::string::npos) << gw;
    EXPECT_NE(gw.find("<< 'USER bob:****@127.0.0.1:"), std::string::npos) << gw;
    EXPECT_NE(gw.find("PORT to 10.0.0.5:1024 refused"), std::string::npos) << gw;
}

// A loopback server needs a rule that names it: with only "allow all" the
// USER command is refused and no connection to the server is made; a
// plain user name on an explicit connection is refused as well.
TEST_F(FTPgwTest, InternalTargetWithoutRuleIsRefused) {
    FtpServer server(root);
    ASSERT_NE(server.port, 0);
    Serve("000 allow all\n");
    const std::string out = Client("refused", server.port);
    EXPECT_EQ(Step(out, "plain_user"), "ERR 530 Invalid USER-command or parameter.") << out;
    EXPECT_EQ(Step(out, "user"), "ERR 530 Access to this server is not allowed.") << out;
    EXPECT_NE(GwLog().find("Access to internal address 127.0.0.1 refused"), std::string::npos) << GwLog();
    // No login was tried upstream.
    EXPECT_EQ(GwLog().find("FTPclient"), std::string::npos) << GwLog();
}

// A rule that denies the target refuses it too.
TEST_F(FTPgwTest, DeniedTargetIsRefused) {
    FtpServer server(root);
    ASSERT_NE(server.port, 0);
    Serve("000 deny url ftp://127.0.0.1\n001 allow all\n");
    const std::string out = Client("refused", server.port);
    EXPECT_EQ(Step(out, "user"), "ERR 530 Access denied by the proxy's rules.") << out;
}

}  // namespace
