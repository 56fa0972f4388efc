// Clients that send part of a request header and then nothing, against the
// shipped service program in a network namespace of its own: they wait in
// the listener's set as silent ones do, so a new client is served at once
// and the process keeps its threads and memory; the header time-out still
// ends them. VX_HALF_HEADERS sets how many connections the load test opens
// (default 2000; 10000 for a full measurement).

#include <sys/resource.h>

#include "ProxyWithOrigin.h"
#include "support/SanitizerScale.h"

namespace {

const bool g_programSet = (g_program = VX_PROGRAM_PATH, true);

int StatusOf(const std::string& text) {
    if (text.compare(0, 5, "HTTP/") != 0 || text.size() < 12) return 0;
    return atoi(text.c_str() + 9);
}

// A field of /proc/<pid>/status ("Threads", "VmRSS"), as a number.
long StatusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stol(line.substr(name.size() + 1));
    return -1;
}

// True when the peer ended fd (close or reset) within seconds.
bool EndedWithin(int fd, int seconds) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

void SendAll(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Descriptors for this process and the service it starts.
void RaiseDescriptorLimit(size_t wanted) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < wanted) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, wanted);
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

size_t HalfHeaderCount() {
    const char* text = getenv("VX_HALF_HEADERS");
    return text != nullptr && atoi(text) > 0 ? static_cast<size_t>(atoi(text)) : 2000;
}

// Many new connections stop after the request line and the Host line. A
// new client is answered at once, the service stays small, a half header
// that is completed is served, and one that is not is closed at the header
// time-out. Before, each held a worker thread until that time-out.
TEST(HalfHeaderProgram, HalfHeadersDoNotStallANewClient) {
    const size_t count = HalfHeaderCount();
    RaiseDescriptorLimit(count + 1024);
    ProxyWithOrigin proxy("<http_proxy>\nrequestHeader_Timeout 60000\n</http_proxy>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const pid_t pid = proxy.program.pid;
    const std::string half = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n";
    const std::string whole = "GET " + proxy.Url("/files/hello") +
                              " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n";
    // What the service holds once it has served a request: the half
    // headers' cost is measured from here.
    const std::string first = proxy.Raw(whole);
    ASSERT_EQ(StatusOf(first), 200) << first.substr(0, 300);
    const long baseKb = StatusField(pid, "VmRSS");
    std::vector<int> halves;
    InNamespaceOf(pid, [&] {
        for (size_t i = 0; i < count; ++i) {
            const int fd = ConnectLoopback(8080);
            if (fd < 0) break;
            halves.push_back(fd);
            SendAll(fd, half);
        }
    });
    ASSERT_EQ(halves.size(), count);
    // Let the service take in what was sent: a request behind all of them
    // in the accept queue is answered only after they are read.
    const std::string flush = proxy.Raw(whole);
    EXPECT_EQ(StatusOf(flush), 200) << flush.substr(0, 300);

    const auto started = std::chrono::steady_clock::now();
    const auto [status, body] = proxy.Curl({"--max-time", "50", proxy.Url("/files/hello")});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "hello\n");
    const long threads = StatusField(pid, "Threads");
    const long rssKb = StatusField(pid, "VmRSS");
    const long grownBytes = (rssKb - baseKb) * 1024;
    std::printf("%zu half headers: next request %lld ms, %ld threads, %ld kB resident (%ld kB before, %ld bytes "
                "per connection)\n",
                count, static_cast<long long>(ms), threads, rssKb, baseKb, grownBytes / static_cast<long>(count));
    // Slack for a loaded machine and the sanitizer build: the stall it
    // guards against is the header time-out, a minute here.
    EXPECT_LT(ms, 5000) << "the new client waited behind half headers";
    EXPECT_LT(threads, 100);
    EXPECT_GT(threads, 0);
    // The sanitizer build alone keeps far more than the service does.
    EXPECT_LT(rssKb, vxtest::kSanitized ? 400 * 1024 : 100 * 1024);
    // A waiting half header costs its socket's record and the bytes it
    // sent: about 1 KiB here, 1.5 KiB under the sanitizer. A buffer of a
    // line reader's size (16 KiB) per connection shows as 5 KiB (12 KiB
    // under the sanitizer), even when the count is small.
    EXPECT_LT(grownBytes, static_cast<long>(count) * (vxtest::kSanitized ? 6144 : 3072))
        << "each waiting half header holds more than its bytes";

    // A half header that is completed is served with the bytes it sent
    // first.
    InNamespaceOf(pid, [&] {
        SendAll(halves[0], "X-Late: 1\r\n\r\n");
        const std::string answer = ReadUntilText(halves[0], "hello\n", 30);
        EXPECT_EQ(StatusOf(answer), 200) << answer;
        EXPECT_NE(answer.find("\r\n\r\nhello\n"), std::string::npos) << answer;
    });
    for (const int fd : halves) close(fd);
}

// The header time-out counts from the first bytes, for a new connection
// and for the next request of a kept-alive one, wherever the header stops:
// after the request line, in a line, in the method. The kept-alive half
// header waits parked too: the new client is served while they wait.
TEST(HalfHeaderProgram, HeaderTimeOutEndsHalfHeaders) {
    ProxyWithOrigin proxy("<http_proxy>\nrequestHeader_Timeout 8000\nthreads_limit 2\n</http_proxy>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const pid_t pid = proxy.program.pid;
    const std::string full = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n";
    const std::string pieces[] = {"GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\n",
                                  "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0",
                                  "GE"};
    InNamespaceOf(pid, [&] {
        std::vector<int> fresh, kept;
        for (const std::string& piece : pieces) {
            const int fd = ConnectLoopback(8080);
            ASSERT_GE(fd, 0);
            SendAll(fd, piece);
            fresh.push_back(fd);
            // The same after one whole request on a kept-alive connection.
            const int again = ConnectLoopback(8080);
            ASSERT_GE(again, 0);
            SendAll(again, full);
            const std::string answer = ReadUntilText(again, "hello\n", 30);
            ASSERT_EQ(StatusOf(answer), 200) << answer;
            SendAll(again, piece);
            kept.push_back(again);
        }
        // More half headers than the session limit allows sessions: none
        // holds a place a new client needs.
        const int client = ConnectLoopback(8080);
        ASSERT_GE(client, 0);
        const auto started = std::chrono::steady_clock::now();
        SendAll(client, full);
        const std::string answer = ReadUntilText(client, "hello\n", 30);
        EXPECT_EQ(StatusOf(answer), 200) << answer;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
            << "the new client waited for a half header's time-out";
        close(client);
        for (size_t i = 0; i < fresh.size(); ++i) {
            EXPECT_TRUE(EndedWithin(fresh[i], 30)) << pieces[i];
            EXPECT_TRUE(EndedWithin(kept[i], 30)) << "kept-alive: " << pieces[i];
            close(fresh[i]);
            close(kept[i]);
        }
    });
}

}  // namespace

namespace {

// Pipelined requests whose second header is not whole: the part that came
// with the first request waits in the listener as any half header does.
// Before, the worker that served the first request read on for the rest,
// and with the session limit held that way a new client waited for their
// header time-out. A completed one is served with the bytes sent first; the
// others end at the header time-out.
TEST(HalfHeaderProgram, APipelinedHalfRequestHoldsNoWorker) {
    ProxyWithOrigin proxy("<http_proxy>\nrequestHeader_Timeout 30000\nthreads_limit 2\n</http_proxy>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const std::string full = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n";
    const std::string half = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nX-Half: 1";
    // Sends a request and the half of the next; true once the first is
    // answered.
    const auto pipeline = [&](int fd) {
        SendAll(fd, full + half);
        const std::string answer = ReadUntilText(fd, "hello\n", 30);
        EXPECT_EQ(StatusOf(answer), 200) << answer;
        return StatusOf(answer) == 200;
    };
    InNamespaceOf(proxy.program.pid, [&] {
        // As many as the session limit allows.
        std::vector<int> pipelined;
        for (int i = 0; i < 2; ++i) {
            const int fd = ConnectLoopback(8080);
            ASSERT_GE(fd, 0);
            pipelined.push_back(fd);
            ASSERT_TRUE(pipeline(fd));
        }
        const int client = ConnectLoopback(8080);
        ASSERT_GE(client, 0);
        const auto started = std::chrono::steady_clock::now();
        SendAll(client, full);
        const std::string answer = ReadUntilText(client, "hello\n", 60);
        EXPECT_EQ(StatusOf(answer), 200) << answer;
        // Slack for a loaded machine: the stall is the header time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10))
            << "the new client waited for a pipelined half request's time-out";
        close(client);
        const int completed = ConnectLoopback(8080);
        ASSERT_GE(completed, 0);
        ASSERT_TRUE(pipeline(completed));
        SendAll(completed, "\r\n\r\n");
        const std::string second = ReadUntilText(completed, "hello\n", 30);
        EXPECT_EQ(StatusOf(second), 200) << second;
        EXPECT_NE(second.find("\r\n\r\nhello\n"), std::string::npos) << second;
        close(completed);
        for (const int fd : pipelined) {
            EXPECT_TRUE(EndedWithin(fd, 60));
            close(fd);
        }
    });
}

}  // namespace
