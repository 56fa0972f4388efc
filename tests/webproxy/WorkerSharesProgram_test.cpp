// The running sessions at the session limit as an attacker meets them: the
// shipped service program in a network namespace of its own with the python
// origin beside it, its few sessions held by slow uploads of several
// clients, each with more connections waiting behind them.

#include <sys/fsuid.h>

#include <fstream>
#include <sstream>

#include "ProgramDescriptors.h"
#include "ProxyWithOrigin.h"
#include "SlowUpload.h"
#include "support/BoundConnect.h"
#include "support/SanitizerScale.h"

namespace {

using webproxytest::AcceptQueue;

// Waits until the service has taken every connection made so far.
bool AllAccepted(pid_t pid) {
    for (int i = 0; i < 600; ++i) {
        if (AcceptQueue(pid, 8080) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct Holders {
    const char* name;
    uid_t uid;  // the owner of the holders' sockets
    // The other client is served while the holders hold on: their
    // sessions are one client's (a local user's, whichever loopback
    // address it sends from), which holds more than the other.
    bool servedAtOnce;
};

// Four sources hold the session limit's four sessions with slow uploads and
// queue three more connections each; then another client asks. Rows: four
// hosts as root (four clients, one session each: nobody holds more than
// another, the other client waits for the first session to end), and one
// local user without an account sending from the four addresses (one
// client holding all four: its oldest session gives way at once). Before,
// the records held at the limit were served in the order they came: the
// session that ended handed its place to the next upload of the hosts
// that had queued most, and the other client waited until every one of
// them had had its turn (minutes, with each upload allowed a minute).
TEST(WorkerSharesProgram, AnotherClientIsServedBeforeTheQueuesOfTheBusy) {
    for (const Holders& row : {Holders{"four hosts", 0, false}, Holders{"one local user", 65534, true}}) {
        SCOPED_TRACE(row.name);
        ProxyWithOrigin proxy("<http_proxy>\nthreads_limit 4\nsessionActive_Timeout 60000\n</http_proxy>\n");
        proxy.AddFile("hello", "hello\n");
        proxy.Start();
        const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
        std::vector<int> running, queued;
        InNamespaceOf(proxy.program.pid, [&] {
            setfsuid(row.uid);
            for (const char* source : sources) {
                running.push_back(BeginSlowUpload(proxy, source));
                ASSERT_GE(running.back(), 0);
            }
        });
        ASSERT_TRUE(AllAccepted(proxy.program.pid));
        InNamespaceOf(proxy.program.pid, [&] {
            setfsuid(row.uid);
            for (int round = 0; round < 3; ++round) {
                for (const char* source : sources) {
                    queued.push_back(BeginSlowUpload(proxy, source));
                    ASSERT_GE(queued.back(), 0);
                }
            }
        });
        ASSERT_TRUE(proxy.program.WaitFor("Threadlimit (")) << proxy.program.text;
        ASSERT_TRUE(AllAccepted(proxy.program.pid));
        // The other client: root on an address of its own.
        int other = -1;
        InNamespaceOf(proxy.program.pid, [&] {
            other = testsupport::ConnectBound("127.0.0.9", "127.0.0.1", 8080, 30);
            ASSERT_GE(other, 0);
            const std::string get = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n";
            ASSERT_EQ(send(other, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        });
        ASSERT_GE(other, 0);
        ASSERT_TRUE(AllAccepted(proxy.program.pid));
        // The first upload ends (its client gives up): one session is free.
        if (!row.servedAtOnce) {
            close(running[0]);
            running[0] = -1;
        }
        const auto started = std::chrono::steady_clock::now();
        const std::string answer = ReadUntilText(other, "hello\n", 40);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
        EXPECT_NE(answer.find("hello\n"), std::string::npos) << answer;
        // Slack for a loaded machine; the stall it guards against is
        // minutes.
        EXPECT_LT(seconds, 20) << "the other client waited behind the busy clients' queues";
        close(other);
        for (const int fd : running)
            if (fd >= 0) close(fd);
        for (const int fd : queued) close(fd);
    }
}

// A client that opens connection after connection at the session limit
// (each served and closed at once, opened again at once) reaches the limit
// and leaves it thousands of times a minute. Before, each time wrote a
// line "Threadlimit (...) reached" (dozens a second); now one a minute.
TEST(WorkerSharesProgram, ReachingTheLimitOverAndOverIsLoggedOnceAMinute) {
    ProxyWithOrigin proxy("<http_proxy>\nthreads_limit 4\n</http_proxy>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const std::string get =
        "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n";
    const size_t exchanges = vxtest::Scaled(3000, 1000);
    size_t served = 0;
    InNamespaceOf(proxy.program.pid, [&] {
        // One connection more than the limit, each opened again as it ends:
        // the one held starts whenever another ends.
        std::vector<pollfd> fds;
        auto open = [&] {
            const int fd = testsupport::ConnectBound("127.0.0.2", "127.0.0.1", 8080, 30);
            if (fd >= 0) send(fd, get.data(), get.size(), MSG_NOSIGNAL);
            return fd;
        };
        for (int i = 0; i < 5; ++i) fds.push_back({open(), POLLIN, 0});
        std::vector<std::string> answers(fds.size());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(100);
        while (served < exchanges && std::chrono::steady_clock::now() < end) {
            if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    answers[i].append(buffer, static_cast<size_t>(n));
                    continue;
                }
                if (answers[i].find("hello\n") != std::string::npos) ++served;
                answers[i].clear();
                close(fds[i].fd);
                fds[i].fd = open();
            }
        }
        for (const pollfd& p : fds)
            if (p.fd >= 0) close(p.fd);
    });
    EXPECT_GE(served, exchanges);
    // Every line of the run is in once another client has been served.
    const auto [status, body] = proxy.Curl({"--max-time", "30", "--interface", "127.0.0.3", proxy.Url("/files/hello")});
    EXPECT_EQ(body, "hello\n") << status;
    proxy.program.Drain();
    const std::string& log = proxy.program.text;
    size_t lines = 0;
    for (size_t at = log.find("Threadlimit ("); at != std::string::npos; at = log.find("Threadlimit (", at + 1)) ++lines;
    EXPECT_GE(lines, 1u) << "the limit was never reached: the run shows nothing";
    // The run takes up to two minutes: a line in each.
    EXPECT_LE(lines, 3u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

}  // namespace
