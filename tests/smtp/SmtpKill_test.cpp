// No mail that got its "250" is lost when the service dies: smtp-source
// (postfix) sends while the service is killed with SIGKILL and restarted
// three times; afterwards every transaction id that a client saw accepted
// names a spool file in the scan or the send queue (the mails are scanned
// and their delivery to a port where nothing listens is retried, so they
// stay in the spool). VX_SMTP_KILL_MESSAGES sets the
// number of messages (default 1000; bench/smtp_kill.sh runs 10,000).

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "support/CommandOutput.h"
#include "support/ServiceProgram.h"

namespace {

// The network namespace of the first run, kept open so that the restarted
// services and the client share it.
int g_namespace = -1;

void JoinSavedNamespace() {
    if (setns(g_namespace, CLONE_NEWNET) != 0) _exit(125);
}

std::string RelayConfig() {
    std::string text(g_defaultConfigText, g_defaultConfigLength);
    auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("\tsmtp no\r\n", "\tsmtp yes\r\n");
    replace("\t\tip 0.0.0.0\r\n\t\tport 25\r\n", "\t\tip 127.0.0.1\r\n\t\tport 2525\r\n");
    replace("\t<ROUTES>\r\n", "\t<ROUTES>\r\n\t\t001 @plain.test simplescan static 127.0.0.1:2526\r\n");
    return text;
}

size_t CountFiles(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

const std::regex& AcceptedLine() {
    static const std::regex line("<<< 250 OK ([0-9a-f]{8})@gw\\.example\\.test");
    return line;
}

size_t CountAccepted(const std::string& transcript) {
    return static_cast<size_t>(std::distance(std::sregex_iterator(transcript.begin(), transcript.end(), AcceptedLine()),
                                             std::sregex_iterator()));
}

TEST(SmtpKill, EveryAcceptedMessageSurvivesKills) {
    if (access("/usr/sbin/smtp-source", X_OK) != 0) GTEST_SKIP() << "smtp-source (postfix) is not installed";
    const char* env = getenv("VX_SMTP_KILL_MESSAGES");
    const int total = env != nullptr && atoi(env) > 0 ? atoi(env) : 1000;
    const int rounds = 4;  // three kills
    InstallTree tree;
    tree.WriteText(tree.dir.path / "conf" / "vigilox.conf", RelayConfig());
    const fs::path scan = tree.dir.path / "mail" / "scan";
    const fs::path sendQueue = tree.dir.path / "mail" / "out";
    auto queued = [&] { return CountFiles(scan) + CountFiles(sendQueue); };

    std::string transcript;
    int attempted = 0;
    for (int round = 0; round < rounds; ++round) {
        Child c;
        if (round == 0) {
            StartIsolated(&c, "/", false);
        } else {
            Start(&c, {"-run"}, "/", false, JoinSavedNamespace);
        }
        ASSERT_TRUE(c.WaitFor("SMTP-Forwarder listening on 127.0.0.1:2525")) << c.text;
        if (round == 0) {
            if (fs::read_symlink("/proc/self/ns/net") == fs::read_symlink("/proc/" + std::to_string(c.pid) + "/ns/net")) {
                kill(c.pid, SIGKILL);
                c.WaitExit();
                GTEST_SKIP() << "no network namespace of its own for the program";
            }
            g_namespace = open(("/proc/" + std::to_string(c.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(g_namespace, 0);
        }
        // Messages cut off by a kill are sent again in the next round, so
        // that the last round (no kill) brings the accepted ones to total.
        const int missing = total - static_cast<int>(CountAccepted(transcript));
        const int messages = round == rounds - 1 ? missing : missing / (rounds - round);
        attempted += messages;
        std::string out;
        std::thread client([&] {
            if (setns(g_namespace, CLONE_NEWNET) != 0) return;
            RunCommandOutput("/usr/sbin/smtp-source -v -s 8 -l 2000 -m " + std::to_string(messages) +
                                 " -f sender@origin.example -t u@plain.test 127.0.0.1:2525 2>&1",
                             &out);
        });
        if (round < rounds - 1) {
            // Killed in the middle of the round's traffic.
            const size_t before = queued();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (queued() < before + messages / 3 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            kill(c.pid, SIGKILL);
            c.WaitExit();
            client.join();
        } else {
            client.join();
            kill(c.pid, SIGTERM);
            const int status = c.WaitExit();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text;
        }
        transcript += out;
    }
    close(g_namespace);

    std::set<std::string> accepted;
    for (std::sregex_iterator it(transcript.begin(), transcript.end(), AcceptedLine()), end; it != end; ++it)
        accepted.insert((*it)[1]);
    std::multiset<std::string> spooled;
    for (const fs::path& queue : {scan, sendQueue}) {
        for (const auto& entry : fs::directory_iterator(queue)) {
            std::ifstream f(entry.path(), std::ios::binary);
            std::string line;
            while (std::getline(f, line) && line.rfind("END-POSTVELD-HEADER:", 0) != 0)
                if (line.rfind("MESSAGE-ID:", 0) == 0) spooled.insert(line.substr(11, 8));
        }
    }
    size_t lost = 0;
    for (const std::string& id : accepted)
        if (spooled.count(id) == 0) ++lost;
    std::set<std::string> unique(spooled.begin(), spooled.end());
    EXPECT_EQ(unique.size(), spooled.size()) << "transaction ids repeat across restarts";
    EXPECT_EQ(CountFiles(tree.dir.path / "mail" / "in"), 0u);
    EXPECT_EQ(lost, 0u) << lost << " of " << accepted.size() << " accepted messages are missing";
    EXPECT_EQ(accepted.size(), static_cast<size_t>(total)) << "the last round, without a kill, completes";
    printf("smtp kill test: %d sent, %zu accepted, %zu spooled, %zu lost\n", attempted, accepted.size(),
           spooled.size(), lost);
}

}  // namespace
