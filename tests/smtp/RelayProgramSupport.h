#pragma once
// Helpers of the tests that run the built service program as the SMTP
// relay in a network namespace of its own: configuration text edits and a
// dnsmasq name server inside the program's namespace on 127.0.0.1:53.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/ServiceProgram.h"

namespace relaytest {

constexpr const char kDnsmasq[] = "/usr/sbin/dnsmasq";

// text with the first from replaced by to (a failure when from is missing).
inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// dnsmasq answering only from records (options such as
// "--txt-record=..."), in the network namespace of pid. Stopped with the
// object.
class NamespaceDnsmasq {
public:
    NamespaceDnsmasq(pid_t pid, const std::vector<std::string>& records) {
        InNamespaceOf(pid, [&] {
            std::vector<std::string> args = {kDnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                             "--no-hosts", "--no-poll", "--user=root", "--group=root", "--pid-file=",
                                             "--log-facility=/dev/null", "--bind-interfaces",
                                             "--listen-address=127.0.0.1", "--port=53"};
            args.insert(args.end(), records.begin(), records.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            if (posix_spawn(&m_pid, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
            // Ready once port 53 is taken.
            for (int i = 0; i < 300 && m_pid > 0 && !ready; ++i) {
                int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(53);
                ready = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
                close(fd);
                if (!ready) usleep(20000);
            }
        });
    }
    ~NamespaceDnsmasq() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    NamespaceDnsmasq(const NamespaceDnsmasq&) = delete;
    NamespaceDnsmasq& operator=(const NamespaceDnsmasq&) = delete;

    bool ready = false;

private:
    pid_t m_pid = -1;
};

}  // namespace relaytest
