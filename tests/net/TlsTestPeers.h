#pragma once
// Test peers for the TLS tests: a throw-away PKI made with the openssl
// command (a CA, a server certificate it signs for localhost and
// 127.0.0.1, a self-signed certificate) and child processes (openssl
// s_server / s_client, python3 servers) whose standard input and output the
// test drives. Everything listens on 127.0.0.1 only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tlstest {

inline int Sh(const std::string& command) { return system(command.c_str()); }

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// A temporary directory, removed with its content.
struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/vx_tls_XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!path.empty()) Sh("rm -rf '" + path + "'");
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// ca.crt/ca.key, server.crt/server.key (signed by the CA, SAN localhost and
// 127.0.0.1), self.crt/self.key (self-signed, same names), other.key (a
// key of no certificate). Made once per process.
struct Pki {
    TempDir dir;
    bool ok = false;
    Pki() {
        const std::string d = dir.path;
        const std::string q = " >/dev/null 2>&1";
        std::string ext = d + "/san.ext";
        WriteFile(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        ok = Sh("cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt -days 2 "
                "-subj '/CN=Test CA'" + q) == 0 &&
             Sh("cd '" + d + "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
                "-subj '/CN=localhost'" + q) == 0 &&
             Sh("cd '" + d + "' && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                "-out server.crt -days 2 -extfile san.ext" + q) == 0 &&
             Sh("cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout self.key -out self.crt -days 2 "
                "-subj '/CN=localhost' -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'" + q) == 0 &&
             Sh("cd '" + d + "' && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other.key" + q) == 0;
    }
    std::string operator/(const std::string& name) const { return dir / name; }
    static const Pki& Get() {
        static Pki pki;
        return pki;
    }
};

// A child process with its standard input and output on pipes; standard
// error goes to its output too. Killed (by its own pid) when destroyed.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Child() {
        CloseInput();
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status;
            waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void Send(const std::string& text) {
        if (m_in >= 0 && write(m_in, text.data(), text.size()) < 0) CloseInput();
    }
    void CloseInput() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }
    // Reads output until it contains text (true) or ms pass or the output
    // ends (false). Everything read is kept in Output().
    bool WaitFor(const std::string& text, int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_output.find(text) == std::string::npos)
            if (!ReadSome(end)) return m_output.find(text) != std::string::npos;
        return true;
    }
    // Reads until the child ends its output (or ms pass); its exit status,
    // -1 when it did not end.
    int Wait(int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (ReadSome(end)) {
        }
        int status = -1;
        if (m_out < 0 && m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid) m_pid = -1;
        return status;
    }
    const std::string& Output() const { return m_output; }
    // The port of a line "PREFIX127.0.0.1:port" (s_server's "ACCEPT ") or
    // "PREFIXport"; 0 when not seen.
    int PortAfter(const std::string& prefix, int ms = 20000) {
        if (!WaitFor(prefix, ms) || !WaitFor("\n", ms)) return 0;
        size_t at = m_output.find(prefix) + prefix.size();
        size_t colon = m_output.find(':', at);
        size_t eol = m_output.find('\n', at);
        if (colon != std::string::npos && colon < eol) at = colon + 1;
        return atoi(m_output.c_str() + at);
    }

private:
    // One read of output; false at its end or after the deadline.
    bool ReadSome(std::chrono::steady_clock::time_point end) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || m_out < 0) return false;
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return true;
        char buf[4096];
        const ssize_t n = read(m_out, buf, sizeof buf);
        if (n <= 0) {
            close(m_out);
            m_out = -1;
            return false;
        }
        m_output.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_output;
};

// openssl s_server on 127.0.0.1 with a system-chosen port.
inline std::vector<std::string> SServer(const std::string& cert, const std::string& key,
                                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key,
                                  "-naccept", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

}  // namespace tlstest
