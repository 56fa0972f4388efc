// The shipped service program relaying large scanned downloads through the
// kernel, in a network namespace of its own with the python origin beside
// it: a body declared longer than 1 MiB, sent as it is with its length,
// moves from the server socket to the client and the spool file through
// pipes, its last 64 KiB still waiting for the verdict. The cache's step
// line says how many bytes took that way (spliced=). Bodies must arrive
// byte for byte (sha256sum against the origin's file), infected ones never
// whole, cut ones cut, and no descriptor may stay behind.

#include <dirent.h>

#include <chrono>

#include "ProgramDescriptors.h"
#include "ProxyWithOrigin.h"

namespace {

using webproxytest::CountDescriptors;
using webproxytest::SettlesAt;
using webproxytest::SocketsToPort;
using webproxytest::SteadyOthers;
using webproxytest::Threads;

const std::string kDebugLog = "<LOG>\n<LOG_DEBUG>\nenable yes\n</LOG_DEBUG>\n</LOG>\n";
constexpr size_t kLeast = 1u << 20;
constexpr size_t kRelayHold = 65536;

// The bytes the step line of url says were spliced; -1 without a line.
long long Spliced(ProxyWithOrigin& proxy, const std::string& url) {
    const std::string line = StepLine(proxy.tree.dir.path / "log", url);
    const size_t at = line.find("spliced=");
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + 8));
}

// The body of a raw answer and its declared length (-1 without one).
std::string RelayBodyOf(const std::string& answer, long long* length) {
    const size_t end = answer.find("\r\n\r\n");
    *length = -1;
    if (end == std::string::npos) return "";
    const size_t at = answer.find("\r\nContent-Length: ");
    if (at != std::string::npos && at < end) *length = std::stoll(answer.substr(at + 18));
    return answer.substr(end + 4);
}

// Sizes at and around the threshold and a 10 MiB body, to an HTTP/1.1 and
// an HTTP/1.0 client: byte-identical, through the kernel above the
// threshold. A gzip-coded and a chunked large body go the user-space way,
// unchanged.
TEST(KernelRelayProgram, LargeBodiesArriveByteIdentical) {
    ProxyWithOrigin proxy(kDebugLog);
    struct Case {
        std::string name;
        size_t size;
        std::string path;  // below the origin
        const char* version;
        bool spliced;
    };
    std::vector<Case> cases = {
        {"at.pdf", kLeast, "/files/at.pdf", "--http1.1", false},
        {"above.pdf", kLeast + 1, "/files/above.pdf", "--http1.1", true},
        {"held.pdf", kLeast + 3 * kRelayHold - 1, "/files/held.pdf", "--http1.1", true},
        {"big.pdf", 10u << 20, "/files/big.pdf", "--http1.1", true},
        {"odd.pdf", (10u << 20) + kRelayHold - 1, "/files/odd.pdf", "--http1.1", true},
        {"old.pdf", (5u << 20) + 3, "/files/old.pdf", "--http1.0", true},
        {"chunk.pdf", 5u << 20, "/chunked/chunk.pdf", "--http1.1", false},
    };
    for (const Case& c : cases) proxy.AddFile(c.name, Content(c.size, "%PDF-1.4\n", static_cast<unsigned>(c.size)));
    // A stored gzip member of random bytes (gzip itself made it): no
    // smaller than its content, well past the threshold.
    const fs::path plain = proxy.tree.dir.path / "random.pdf";
    InstallTree::WriteText(plain, Content(3u << 20, "%PDF-1.4\n", 7));
    ASSERT_EQ(system(("gzip -1 -n -c '" + plain.string() + "' > '" + (proxy.files / "coded.gz").string() + "'").c_str()),
              0);
    cases.push_back({"coded.gz", 0, "/coded/gzip/coded.gz", "--http1.1", false});
    proxy.Start();
    const fs::path got = proxy.tree.dir.path / "got";
    for (const Case& c : cases) {
        const auto [status, ignored] = proxy.Curl({c.version, "-o", got.string(), proxy.Url(c.path)});
        EXPECT_EQ(status, 0) << c.path;
        EXPECT_EQ(Sha256(got), Sha256(proxy.files / c.name)) << c.path;
        const long long spliced = Spliced(proxy, proxy.Url(c.path));
        ASSERT_GE(spliced, 0) << c.path << ": no step line";
        EXPECT_EQ(spliced > 0, c.spliced) << c.path << ": " << spliced << " bytes spliced";
    }
}

// EICAR at the start, in the middle and at the end of a large body: the
// client never gets it whole, only a prefix; the detection is logged. In a
// 10 MiB body (a whole number of pages, so the spool file's mapping ends at
// a page's end) EICAR also sits around the engine's 128-byte compare steps
// and its 2 KiB look-ahead, across its 256 KiB read steps, across the start
// of the held-back tail, and in the last bytes.
TEST(KernelRelayProgram, InfectedLargeBodiesNeverArriveWhole) {
    ProxyWithOrigin proxy(kDebugLog);
    const size_t eicar = sizeof kEicar - 1;
    const size_t small = (3u << 20) + 5, large = 10u << 20, step = 256u << 10;
    struct Body {
        size_t size;
        std::vector<size_t> places;
    };
    const std::vector<Body> bodies = {
        {small, {100, small / 2, small - sizeof kEicar}},
        {large,
         {9, 127, 129, 2047, 2049, step - eicar / 2, 5 * step - eicar + 1, 7 * step - 1, large / 2 + 63,
          large - kRelayHold - eicar / 2, large - eicar - 1, large - eicar}},
    };
    std::vector<std::string> names;
    for (const Body& b : bodies) {
        for (const size_t at : b.places) {
            std::string data = Content(b.size, "%PDF-1.4\n", static_cast<unsigned>(at));
            data.replace(at, eicar, kEicar);
            names.push_back("v" + std::to_string(b.size) + "-" + std::to_string(at) + ".pdf");
            proxy.AddFile(names.back(), data);
        }
    }
    proxy.Start();
    for (const std::string& name : names) {
        const std::string data = ReadFile(proxy.files / name);
        int error = -1;
        const std::string answer =
            proxy.Raw("GET " + proxy.Url("/files/" + name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &error);
        long long length = 0;
        const std::string body = RelayBodyOf(answer, &length);
        if (answer.compare(0, 12, "HTTP/1.1 200") == 0) {
            // The relay had begun: a prefix short of the held-back tail.
            EXPECT_LE(body.size() + kRelayHold / 2, data.size()) << name;
            EXPECT_TRUE(data.compare(0, body.size(), body) == 0) << name << ": not a prefix";
            EXPECT_GT(Spliced(proxy, proxy.Url("/files/" + name)), 0) << name;
        } else {
            EXPECT_EQ(answer.find(kEicar), std::string::npos) << name;
        }
    }
    // Each download has its own line of the detection.
    const std::string log = proxy.ProxyLog();
    for (const std::string& name : names)
        EXPECT_NE(log.find("Infection blocked: \"EICAR-Test-File\" (sigid 1000) \"" + proxy.Url("/files/" + name) + "\""),
                  std::string::npos)
            << name << "\n" << log;
}

// The server cuts a large body off right after the header, well before,
// just before and inside the last 64 KiB, and one byte short; a client
// goes away in the middle; a server stalls until the receive time-out.
// Each client gets a prefix of the body, never a whole one, and its
// connection ends; over many rounds no descriptor stays behind (the pipes
// each thread keeps aside).
TEST(KernelRelayProgram, CutStalledAndAbandonedBodiesEndAndLeaveNothingBehind) {
    ProxyWithOrigin proxy(kDebugLog + "<http_proxy>\nserverResponse_Timeout 3000\n</http_proxy>\n");
    const size_t size = (3u << 20) + 11;
    const std::string data = Content(size, "%PDF-1.4\n", 99);
    proxy.AddFile("c.pdf", data);
    proxy.Start();
    const pid_t pid = proxy.program.pid;
    const size_t cuts[] = {0, size / 2, size - kRelayHold - 1000, size - 30000, size - 1};
    auto cut = [&](size_t at) {
        int error = -1;
        const std::string answer = proxy.Raw(
            "GET " + proxy.Url("/cutat/c.pdf?" + std::to_string(at)) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &error);
        long long length = 0;
        const std::string body = RelayBodyOf(answer, &length);
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << at;
        EXPECT_EQ(length, static_cast<long long>(size)) << at;
        EXPECT_EQ(body.size(), at) << at;
        EXPECT_TRUE(data.compare(0, body.size(), body) == 0) << at << ": not a prefix";
    };
    auto abandon = [&] {
        InNamespaceOf(pid, [&] {
            const int fd = ConnectLoopback(8080);
            ASSERT_GE(fd, 0);
            const std::string request = "GET " + proxy.Url("/files/c.pdf") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
            size_t got = 0;
            char buf[65536];
            while (got < (1u << 20) + kRelayHold) {
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                ASSERT_GT(n, 0);
                got += static_cast<size_t>(n);
            }
            close(fd);
        });
    };
    for (const size_t at : cuts) cut(at);
    abandon();
    EXPECT_GT(Spliced(proxy, proxy.Url("/cutat/c.pdf?" + std::to_string(size / 2))), 0);

    // The stall ends with the receive time-out, the body short.
    const auto start = std::chrono::steady_clock::now();
    int error = -1;
    const std::string stalled =
        proxy.Raw("GET " + proxy.Url("/stall/c.pdf?2000000") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long length = 0;
    const std::string body = RelayBodyOf(stalled, &length);
    EXPECT_EQ(length, static_cast<long long>(size));
    EXPECT_LT(body.size(), 2000000u);
    EXPECT_TRUE(data.compare(0, body.size(), body) == 0) << "not a prefix";
    EXPECT_LT(seconds, 40.0);
    EXPECT_GT(Spliced(proxy, proxy.Url("/stall/c.pdf?2000000")), 0);

    // Sockets, not all descriptors: a worker started meanwhile keeps a
    // spool file of its own.
    // Upstream connections to the origin apart: one kept for reuse stays,
    // idle, until the pool's maintenance pass (every minute) closes it,
    // which a loaded machine may delay past the settle time.
    SteadyOthers(pid);
    const auto ownSockets = [pid] { return CountDescriptors(pid).sockets - SocketsToPort(pid, kOriginPort); };
    const size_t before = ownSockets();
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; round++) {
        for (const size_t at : cuts) cut(at);
        abandon();
    }
    EXPECT_EQ(SettlesAt(before, ownSockets), before);
    // Those kept are bounded: at most one for each request of the rounds.
    EXPECT_LE(SocketsToPort(pid, kOriginPort), kRounds * (std::size(cuts) + 1) + 8);
    const webproxytest::Descriptors after = CountDescriptors(pid);
    EXPECT_LE(after.pipes, 4 * Threads(pid) + 8);
    EXPECT_LE(after.others - after.sockets, Threads(pid) + 24);
    // And a whole body still arrives whole.
    const fs::path got = proxy.tree.dir.path / "got";
    const auto [status, ignored] = proxy.Curl({"-o", got.string(), proxy.Url("/files/c.pdf")});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Sha256(got), Sha256(proxy.files / "c.pdf"));
}

}  // namespace
