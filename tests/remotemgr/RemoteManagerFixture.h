#pragma once
// A remote-manager server for the tests: a temporary installation with a
// configuration whose "remotemanager" section listens on a free loopback
// port, users in the internal user store, the certificate store of conf/
// (its self-made "webapi" identity serves STARTTLS), and the listener
// thread with one thread per session. Also a plain line client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "access/auth/Authenticators.h"
#include "config/ConfigLoadHooks.h"
#include "config/ConfigSnapshot.h"
#include "net/tls/CCertificateStore.h"
#include "remotemgr/InternalChannel.h"
#include "remotemgr/RemoteManagerServer.h"
#include "remotemgr/RemoteManagerSettings.h"
#include "service/SessionThreads.h"
#include "service/config/FConfigManager.h"
#include "service/listen/SocketHandler.h"
#include "streams/FileTestUtil.h"

namespace rmtest {

inline u16 FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Waits up to 20 s for done().
inline bool WaitFor(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Plain lines over TCP or over an existing descriptor.
class LineClient {
public:
    explicit LineClient(int fd = -1) : m_fd(fd) { SetTimeout(); }
    ~LineClient() { Close(); }
    // A client of this process is trusted as local only when its socket is
    // registered as the service's own, as the web API's is; ownClient false
    // leaves it a foreign peer of this host (a proxy's relayed connection).
    bool Connect(u16 port, bool ownClient = true) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        struct stat file;
        if (ownClient && m_fd >= 0 && fstat(m_fd, &file) == 0 && RegisterInternalChannel(file.st_ino))
            m_inode = file.st_ino;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        SetTimeout();
        return connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    void Send(const std::string& line) {
        std::string data = line + "\r\n";
        ASSERT_EQ(send(m_fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
    // The next line without CR LF; "<closed>" at the end of input.
    std::string Read() {
        std::string line;
        for (;;) {
            char c;
            ssize_t n = recv(m_fd, &c, 1, 0);
            if (n <= 0) return line.empty() ? "<closed>" : line;
            if (c == '\n') break;
            if (c != '\r') line += c;
        }
        return line;
    }
    std::string Ask(const std::string& line) {
        Send(line);
        return Read();
    }
    void Close() {
        ReleaseInternalChannel(m_inode);
        m_inode = 0;
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    int Fd() const { return m_fd; }

private:
    void SetTimeout() {
        if (m_fd < 0) return;
        timeval tv{20, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    int m_fd;
    u64 m_inode = 0;
};

inline std::string& CertificateDirectory() {
    static std::string dir;
    return dir;
}

inline void LoadTestCertificates(ConfigSnapshot* snapshot) {
    snapshot->certificates = new CCertificateStore;
    snapshot->certificates->Load(CertificateDirectory().c_str());
}

class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The program's handler when the main object is linked in, else one
        // of our own; its threads are started once.
        static bool started = false;
        if (started) return;
        started = true;
        SocketHandler* handler = SocketHandler::Get();
        if (handler == nullptr) handler = new SocketHandler;
        handler->StartThreads(nullptr, listentest::ThreadPerSession());
    }

    void SetUp() override {
        char pattern[] = "/tmp/vxrmgr_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        std::filesystem::create_directories(dir + "/conf/certs");
        for (const char* d : {"tmp/mail", "tmp/scan", "tmp/sigqa", "store", "quarantine", "log"})
            std::filesystem::create_directories(dir + "/" + d);
        CertificateDirectory() = dir + "/conf/";
        manager = FConfigManager::GetInstance();
        if (manager == nullptr) {
            own = new FConfigManager;
            manager = own;
        }
        manager->SetConfigDirectory((dir + "/conf/").c_str());
        g_configLoadHooks = ConfigLoadHooks();
        g_configLoadHooks.loadRemoteManager = &RemoteManagerSettings::LoadHook;
        g_configLoadHooks.loadCertificates = &LoadTestCertificates;
        InternalUserStore& store = FAuthentication::GetInternal().GetStore();
        store.SetDirectory((dir + "/conf/").c_str());
        store.Load();
        ASSERT_TRUE(store.SetPassword("admin", "Secret-1"));
        ASSERT_TRUE(store.SetPassword("second", "Secret-2"));
        ASSERT_TRUE(store.SetPassword("reader", "Secret-3"));
        ASSERT_TRUE(store.SetPassword("writeonly", "Secret-4"));
        ASSERT_TRUE(store.SetPassword("faraway", "Secret-5"));
        port = FreePort();
        // One server for the whole program: no test inherits the failed
        // logins of another.
        RemoteManager::Server::Get().GetThrottle().Reset();
        failedFirstSetup = false;
        RemoteManager::Server::Get().SetFirstSetupFailure([](const char*) { failedFirstSetup = true; });
        WriteConfig(Section(""));
        Reload();
    }

    void TearDown() override {
        RemoteManager::Server::Get().CloseListeners();
        // The test's clients have closed: its sessions end before the next
        // test, or the program's exit, begins.
        listentest::JoinSessionThreads();
        ConfigSnapshot::SetCurrent(nullptr);
        g_configLoadHooks = ConfigLoadHooks();
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
        std::filesystem::remove_all(dir);
        delete own;
    }

    // The remotemanager section with the test users and extra lines.
    std::string Section(const std::string& extra) const {
        return "<REMOTEMANAGER>\nPORT " + std::to_string(port) +
               "\nIP 127.0.0.1\nALLOWIP\n" + extra +
               "<USER_ADMIN>\nALLOWIP 127.0.0.1,10.0.0.0/8\nRIGHTS read,write\n</USER_ADMIN>\n"
               "<USER_SECOND>\nALLOWIP 0.0.0.0/0\nRIGHTS ALL\n</USER_SECOND>\n"
               "<USER_READER>\nRIGHTS read\n</USER_READER>\n"
               "<USER_WRITEONLY>\nRIGHTS write\n</USER_WRITEONLY>\n"
               "<USER_FARAWAY>\nALLOWIP 192.168.7.0/24\nRIGHTS read\n</USER_FARAWAY>\n"
               "</REMOTEMANAGER>\n";
    }
    void WriteConfig(const std::string& remoteManager) {
        configText = "hostname gw.example.test\n<LOG>\n<LOG_GLOBAL>\npath log/global\n</LOG_GLOBAL>\n</LOG>\n" +
                     remoteManager;
        filetest::WriteFile(dir + "/conf/vigilox.conf", configText);
    }
    void Reload() {
        ASSERT_NE(manager->Load(), FConfigManager::kLoadFailed) << manager->GetMessageText();
        RemoteManager::Server::Get().ApplyConfiguration();
    }

    static inline bool failedFirstSetup = false;
    std::string dir;
    std::string oldCwd;
    std::string configText;
    FConfigManager* manager = nullptr;
    FConfigManager* own = nullptr;
    u16 port = 0;
};

}  // namespace rmtest
