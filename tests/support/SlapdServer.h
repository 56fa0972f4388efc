/*
 * Runs a real slapd process for tests. Start fills a fresh temporary directory with the optional
 * certificate, the expanded configuration and the loaded database, in that order, because slapadd
 * reads the same slapd.conf that slapd is later given. Launch then forks slapd on ports chosen by
 * FreePort and polls them through Accepts. The directory path and the child's pid are the state
 * these steps share, and Stop uses them to undo both. SuiteSlapd keeps one such server for a whole
 * suite.
 */
#pragma once
// A slapd directory server for the LDAP tests: its own configuration and
// database in a temporary directory, loaded from the fixture
// tests/support/ldap/directory.ldif, listening on 127.0.0.1 only (plain LDAP
// and, when asked, LDAPS with a certificate made for 127.0.0.1). Runs in the
// foreground as the test's child and is stopped by its destructor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/SourceDir.h"

class SlapdServer {
public:
    static constexpr const char* kSlapd = "/usr/sbin/slapd";
    static constexpr const char* kSlapadd = "/usr/sbin/slapadd";
    static constexpr const char* kBase = "dc=example,dc=com";
    static constexpr const char* kServiceDn = "cn=service,dc=example,dc=com";
    static constexpr const char* kServicePassword = "svc-secret";

    SlapdServer() = default;
    ~SlapdServer() { Stop(); }
    // A copy would hold the same pid and directory, and both destructors would stop and delete
    // them.
    SlapdServer(const SlapdServer&) = delete;
    SlapdServer& operator=(const SlapdServer&) = delete;

    // Starts the server; false with the reason in *why when it cannot (the
    // test then skips).
    bool Start(bool withTls, std::string* why) {
        if (access(kSlapd, X_OK) != 0 || access(kSlapadd, X_OK) != 0) {
            *why = "slapd is not installed (Debian packages slapd and ldap-utils)";
            return false;
        }
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/vx-slapd-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            *why = "no temporary directory";
            return false;
        }
        // From here on Stop has a directory to remove, so the early returns below leave the
        // cleanup to it.
        m_dir = pattern;
        std::filesystem::create_directories(m_dir + "/db");
        std::string tls;
        if (withTls) {
            const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                                     " -addext subjectAltName=IP:127.0.0.1 -keyout " + m_dir + "/key.pem -out " +
                                     m_dir + "/cert.pem >/dev/null 2>&1";
            if (std::system(make.c_str()) != 0) {
                *why = "openssl could not make a test certificate";
                return false;
            }
            // Without TLS this text stays empty and @TLS@ simply vanishes from the configuration.
            tls = "TLSCertificateFile " + m_dir + "/cert.pem\nTLSCertificateKeyFile " + m_dir + "/key.pem\n";
        }
        std::ifstream in(VxSourcePath("tests/support/ldap/slapd.conf.in"));
        std::stringstream text;
        text << in.rdbuf();
        std::string conf = text.str();
        Replace(conf, "@DIR@", m_dir);
        Replace(conf, "@TLS@", tls);
        std::ofstream(m_dir + "/slapd.conf") << conf;
        const std::string load = std::string(kSlapadd) + " -q -f " + m_dir + "/slapd.conf -l " +
                                 VxSourcePath("tests/support/ldap/directory.ldif") + " >" + m_dir +
                                 "/slapadd.log 2>&1";
        if (std::system(load.c_str()) != 0) {
            *why = "slapadd could not load the fixture (see " + m_dir + "/slapadd.log)";
            return false;
        }
        // Another process can take a port between FreePort and slapd's own bind, so each attempt
        // picks new numbers.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = FreePort();
            tlsPort = withTls ? FreePort() : 0;
            if (Launch(withTls))
                return true;
        }
        *why = "slapd did not start on 127.0.0.1 (see " + m_dir + "/slapd.log)";
        return false;
    }

    // Waits for the child before deleting the files it works on. Resetting both members makes a
    // second call, such as the destructor's, do nothing.
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (!m_dir.empty()) {
            // With an error code remove_all reports a failed deletion there instead of throwing,
            // which matters inside a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
            m_dir.clear();
        }
    }

    std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port); }
    std::string TlsUrl() const { return "ldaps://127.0.0.1:" + std::to_string(tlsPort); }
    std::string CaFile() const { return m_dir + "/cert.pem"; }
    const std::string& Dir() const { return m_dir; }

    int port = 0;
    int tlsPort = 0;

private:
    static void Replace(std::string& text, const std::string& what, const std::string& with) {
        // The search resumes behind the inserted text, so a value that contains its own
        // placeholder is not expanded again: replacing "a" by "aa" at 0 continues at 2. The
        // placeholder must not be empty.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
            text.replace(at, what.size(), with);
    }

    // Binds to port 0 so that the kernel picks an unused port, then reads the number back with
    // getsockname. Closing the socket frees the port for slapd but also ends any claim to it.
    static int FreePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        close(fd);
        return ntohs(a.sin_port);
    }

    static bool Accepts(int p) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    // Leaves m_pid set only when it returns true; each failure path has reaped the child or never
    // had one.
    bool Launch(bool withTls) {
        std::string urls = "ldap://127.0.0.1:" + std::to_string(port) + "/";
        if (withTls)
            urls += " ldaps://127.0.0.1:" + std::to_string(tlsPort) + "/";
        const std::string conf = m_dir + "/slapd.conf";
        const std::string log = m_dir + "/slapd.log";
        m_pid = fork();
        if (m_pid == 0) {
            FILE* out = freopen(log.c_str(), "w", stderr);
            (void)out;
            execl(kSlapd, kSlapd, "-d", "0", "-f", conf.c_str(), "-h", urls.c_str(), static_cast<char*>(nullptr));
            // _exit keeps a child whose exec failed from running the test program's exit handlers
            // or flushing its copied buffers.
            _exit(127);
        }
        if (m_pid < 0)
            return false;
        // The server is ready when its listeners take connections; it may
        // also give up (port taken), which ends the wait at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG yields 0 while the child runs. Once its pid comes back it is reaped, and
            // m_pid must be cleared so Stop cannot signal a reused pid.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            if (Accepts(port) && (!withTls || Accepts(tlsPort)))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The deadline passed, so the child is ended and reaped before Start tries again.
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return false;
    }

    std::string m_dir;
    pid_t m_pid = -1;
};

// The server of a test suite: the suite's SetUpTestSuite calls Start and its
// TearDownTestSuite Stop; tests that need it skip with why when it is null.
struct SuiteSlapd {
    inline static SlapdServer* server = nullptr;
    inline static std::string why;

    static void Start(bool withTls) {
        server = new SlapdServer();
        if (!server->Start(withTls, &why)) {
            // The destructor also removes the temporary directory; the reason survives in the
            // static why.
            delete server;
            server = nullptr;
        }
    }
    static void Stop() {
        delete server;
        server = nullptr;
    }
};
