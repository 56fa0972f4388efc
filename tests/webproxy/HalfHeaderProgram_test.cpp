// Clients that send part of a request header and then nothing, against the
// shipped service program in a network namespace of its own: they wait in
// the listener's set as silent ones do, so a new client is served at once
// and the process keeps its threads and memory; the header time-out still
// ends them. Long heads (up to the header limit) wait there too, within one
// budget of bytes, and reach the origin whole. VX_HALF_HEADERS sets how many connections the load test opens
// (default 2000; 10000 for a full measurement).

#include <sys/resource.h>

#include "ProxyWithOrigin.h"
#include "FarOrigin.h"
#include "support/SanitizerScale.h"

namespace {

int HalfHeaderStatusOf(const std::string& text) {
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

// Opens count connections that each send half; the descriptors. A send
// that the service cut off (it closed the connection) is no failure here.
std::vector<int> OpenHalves(pid_t pid, const std::string& half, size_t count) {
    std::vector<int> fds;
    InNamespaceOf(pid, [&] {
        for (size_t i = 0; i < count; ++i) {
            const int fd = ConnectLoopback(8080);
            if (fd < 0) break;
            fds.push_back(fd);
            send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        }
    });
    return fds;
}

// A normal request sent in two pieces, its header ended after a pause: the
// status of the answer.
int PiecedRequest(ProxyWithOrigin& proxy) {
    int status = 0;
    InNamespaceOf(proxy.program.pid, [&] {
        const int fd = ConnectLoopback(8080);
        ASSERT_GE(fd, 0);
        SendAll(fd, "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SendAll(fd, "Connection: close\r\n\r\n");
        const std::string answer = ReadUntilText(fd, "hello\n", 30);
        status = answer.find("\r\n\r\nhello\n") != std::string::npos ? HalfHeaderStatusOf(answer) : -1;
        close(fd);
    });
    return status;
}

// New clients while half headers wait: one through curl and one whose
// header comes in two pieces are both served; the ms the first one took.
long long NewClientsServed(ProxyWithOrigin& proxy) {
    const auto started = std::chrono::steady_clock::now();
    const auto [status, body] = proxy.Curl({"--max-time", "50", proxy.Url("/files/hello")});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "hello\n");
    EXPECT_EQ(PiecedRequest(proxy), 200);
    return ms;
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
    ASSERT_EQ(HalfHeaderStatusOf(first), 200) << first.substr(0, 300);
    const long baseKb = StatusField(pid, "VmRSS");
    std::vector<int> halves = OpenHalves(pid, half, count);
    ASSERT_EQ(halves.size(), count);
    // Let the service take in what was sent: a request behind all of them
    // in the accept queue is answered only after they are read.
    const std::string flush = proxy.Raw(whole);
    EXPECT_EQ(HalfHeaderStatusOf(flush), 200) << flush.substr(0, 300);

    const long long ms = NewClientsServed(proxy);
    const long threads = StatusField(pid, "Threads");
    const long rssKb = StatusField(pid, "VmRSS");
    const long grownBytes = (rssKb - baseKb) * 1024;
    std::printf("%zu half headers: next request %lld ms, %ld threads, %ld kB resident (%ld kB before, %ld bytes "
                "per connection)\n",
                count, ms, threads, rssKb, baseKb, grownBytes / static_cast<long>(count));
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
        EXPECT_EQ(HalfHeaderStatusOf(answer), 200) << answer;
        EXPECT_NE(answer.find("\r\n\r\nhello\n"), std::string::npos) << answer;
    });
    for (const int fd : halves) close(fd);
}

// The header time-out counts from the first bytes, for a new connection
// and for the next request of a kept-alive one, wherever the header stops:
// after the request line, in a line, in the method, after 24 KB. The
// kept-alive half header waits parked too: the new client is served while
// they wait.
TEST(HalfHeaderProgram, HeaderTimeOutEndsHalfHeaders) {
    ProxyWithOrigin proxy("<http_proxy>\nrequestHeader_Timeout 8000\nthreads_limit 2\n</http_proxy>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const pid_t pid = proxy.program.pid;
    const std::string full = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n";
    // The last one is longer than a line reader holds.
    const std::string pieces[] = {"GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\n",
                                  "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0",
                                  "GE",
                                  "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nX-Long: " +
                                      std::string(12000, 'l') + "\r\nX-Longer: " + std::string(12000, 'l')};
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
            ASSERT_EQ(HalfHeaderStatusOf(answer), 200) << answer;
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
        EXPECT_EQ(HalfHeaderStatusOf(answer), 200) << answer;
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
    ProxyWithOrigin proxy("<http_proxy>\nrequestHeader_Timeout 15000\nthreads_limit 2\n</http_proxy>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const std::string full = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n";
    const std::string half = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nX-Half: 1";
    // Sends a request and the half of the next; true once the first is
    // answered.
    const auto pipeline = [&](int fd) {
        SendAll(fd, full + half);
        const std::string answer = ReadUntilText(fd, "hello\n", 30);
        EXPECT_EQ(HalfHeaderStatusOf(answer), 200) << answer;
        return HalfHeaderStatusOf(answer) == 200;
    };
    InNamespaceOf(proxy.program.pid, [&] {
        // As many as the session limit allows; when each half began to
        // wait.
        std::vector<int> pipelined;
        std::vector<std::chrono::steady_clock::time_point> waiting;
        for (int i = 0; i < 2; ++i) {
            const int fd = ConnectLoopback(8080);
            ASSERT_GE(fd, 0);
            pipelined.push_back(fd);
            ASSERT_TRUE(pipeline(fd));
            waiting.push_back(std::chrono::steady_clock::now());
        }
        const int client = ConnectLoopback(8080);
        ASSERT_GE(client, 0);
        const auto started = std::chrono::steady_clock::now();
        SendAll(client, full);
        const std::string answer = ReadUntilText(client, "hello\n", 60);
        EXPECT_EQ(HalfHeaderStatusOf(answer), 200) << answer;
        // Slack for a loaded machine: the stall is the header time-out (15 s
        // after the first half request, more than 10 s after this one).
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10))
            << "the new client waited for a pipelined half request's time-out";
        close(client);
        const int completed = ConnectLoopback(8080);
        ASSERT_GE(completed, 0);
        ASSERT_TRUE(pipeline(completed));
        SendAll(completed, "\r\n\r\n");
        const std::string second = ReadUntilText(completed, "hello\n", 30);
        EXPECT_EQ(HalfHeaderStatusOf(second), 200) << second;
        EXPECT_NE(second.find("\r\n\r\nhello\n"), std::string::npos) << second;
        close(completed);
        // A client that has begun its next request is never closed to make
        // room: the halves end at their header time-out, not before.
        for (size_t i = 0; i < pipelined.size(); ++i) {
            EXPECT_TRUE(EndedWithin(pipelined[i], 60));
            EXPECT_GE(std::chrono::steady_clock::now() - waiting[i], std::chrono::milliseconds(14000))
                << "a pipelined half request was closed before its header time-out";
            close(pipelined[i]);
        }
    });
}

}  // namespace

namespace {

// A half header of about size bytes: a request line, then lines of 1,000
// bytes, without the empty line.
std::string HalfHeaderOf(const ProxyWithOrigin& proxy, size_t size) {
    std::string half = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n";
    for (int i = 0; half.size() + 1000 <= size; ++i) {
        const std::string name = "X-Fill-" + std::to_string(i) + ": ";
        half += name + std::string(1000 - name.size() - 2, 'f') + "\r\n";
    }
    return half;
}

// True while fd is neither closed nor reset by the peer.
bool StillOpen(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// Starts proxy, serves a first request (the memory baseline, in
// *baseKb, is taken after it) and opens count half headers of about size
// bytes.
std::vector<int> StartAndFlood(ProxyWithOrigin& proxy, size_t size, size_t count, long* baseKb) {
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    EXPECT_EQ(PiecedRequest(proxy), 200);
    *baseKb = StatusField(proxy.program.pid, "VmRSS");
    return OpenHalves(proxy.program.pid, HalfHeaderOf(proxy, size), count);
}

// Half headers of 20 KiB and of 60 KiB, more than a line reader holds, wait
// in the listener as short ones do: they hold no worker (before, each one
// over 16 KiB held one until the header time-out), a new client is served
// at once, the memory they cost is about their bytes, and one that is
// completed is served.
TEST(HalfHeaderProgram, LongHalfHeadersHoldNoWorker) {
    const size_t count = 200;
    RaiseDescriptorLimit(count + 1024);
    for (const size_t size : {20u * 1024, 60u * 1024}) {
        SCOPED_TRACE(size);
        // A service of its own for each size: the workers that end the
        // other size's connections stay in the pool for a while.
        ProxyWithOrigin proxy("<http_proxy>\nrequestHeader_Timeout 60000\n</http_proxy>\n");
        long baseKb = 0;
        const std::vector<int> halves = StartAndFlood(proxy, size, count, &baseKb);
        ASSERT_EQ(halves.size(), count);
        const pid_t pid = proxy.program.pid;
        const long long ms = NewClientsServed(proxy);
        const long threads = StatusField(pid, "Threads");
        const long grownBytes = (StatusField(pid, "VmRSS") - baseKb) * 1024;
        std::printf("%zu half headers of %zu bytes: next request %lld ms, %ld threads, %ld bytes per connection\n",
                    count, size, ms, threads, grownBytes / static_cast<long>(count));
        EXPECT_LT(ms, 5000) << "the new client waited behind long half headers";
        EXPECT_LT(threads, 100) << "long half headers hold workers";
        // The listener's buffer doubles up to the header: at most twice its
        // bytes, and the sanitizer keeps the smaller buffers it outgrew.
        const long capacity = size <= 32 * 1024 ? 32 * 1024 : 64 * 1024;
        EXPECT_LT(grownBytes, static_cast<long>(count) * (vxtest::kSanitized ? 3 * capacity : capacity + 8192));
        // Every one still waits; one that is completed is served.
        for (const int fd : halves) EXPECT_TRUE(StillOpen(fd));
        InNamespaceOf(pid, [&] {
            SendAll(halves[0], "\r\n");
            const std::string answer = ReadUntilText(halves[0], "hello\n", 30);
            EXPECT_EQ(HalfHeaderStatusOf(answer), 200) << answer.substr(0, 300);
            EXPECT_NE(answer.find("\r\n\r\nhello\n"), std::string::npos) << answer.substr(0, 300);
        });
        for (const int fd : halves) close(fd);
    }
}

// Long half headers beyond the budget of early bytes (32 MiB; 1,200 of 60
// KiB hold 64 KiB each): the oldest are closed as at the header time-out,
// the newest still wait and are served when completed, new clients are
// served at once and the service's memory stays within the budget.
TEST(HalfHeaderProgram, HalfHeadersBeyondTheBudgetCloseTheOldestAndServeTheRest) {
    const size_t count = 1200;
    RaiseDescriptorLimit(count + 1024);
    ProxyWithOrigin proxy("<http_proxy>\nrequestHeader_Timeout 120000\n</http_proxy>\n");
    long baseKb = 0;
    const std::vector<int> halves = StartAndFlood(proxy, 60 * 1024, count, &baseKb);
    ASSERT_EQ(halves.size(), count);
    const pid_t pid = proxy.program.pid;
    const long long ms = NewClientsServed(proxy);
    const long threads = StatusField(pid, "Threads");
    const long rssKb = StatusField(pid, "VmRSS");
    std::printf("%zu half headers of 60 KiB: next request %lld ms, %ld threads, %ld kB resident (%ld kB before)\n",
                count, ms, threads, rssKb, baseKb);
    EXPECT_LT(ms, 5000);
    EXPECT_LT(threads, 100);
    // 1,200 of them would hold 75 MiB; the budget keeps 32 MiB. Freed
    // memory stays with the sanitizer for a while.
    if (vxtest::kSanitized)
        EXPECT_LT(rssKb, 400 * 1024);
    else
        EXPECT_LT((rssKb - baseKb) * 1024, (32l << 20) + static_cast<long>(count) * 8192 + (16l << 20));
    InNamespaceOf(pid, [&] {
        EXPECT_TRUE(EndedWithin(halves.front(), 30)) << "the oldest half header was kept beyond the budget";
        ASSERT_TRUE(StillOpen(halves.back())) << "the newest half header was closed";
        SendAll(halves.back(), "\r\n");
        const std::string answer = ReadUntilText(halves.back(), "hello\n", 30);
        EXPECT_EQ(HalfHeaderStatusOf(answer), 200) << answer.substr(0, 300);
    });
    size_t closed = 0;
    for (const int fd : halves) closed += StillOpen(fd) ? 0 : 1;
    std::printf("%zu of them closed for the budget\n", closed);
    EXPECT_GT(closed, count / 3);
    EXPECT_LT(closed, count);
    for (const int fd : halves) close(fd);
}

// Sends text in pieces cut at splits, a pause before each next piece, then
// reads the answers to the end.
std::string SendInPieces(pid_t pid, const std::string& text, const std::vector<size_t>& splits,
                         int pauseMs) {
    std::string answer;
    InNamespaceOf(pid, [&] {
        const int fd = ConnectLoopback(8080);
        ASSERT_GE(fd, 0);
        timeval tv = {60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        size_t at = 0;
        for (const size_t split : splits) {
            SendAll(fd, text.substr(at, split - at));
            at = split;
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        SendAll(fd, text.substr(at));
        answer = ReadToEnd(fd);
        close(fd);
    });
    return answer;
}

// Sends text in two pieces, the second after a pause (so that the listener
// holds the first as a half header), then reads the answer to its end.
std::string SendWithPause(pid_t pid, const std::string& text, size_t split) {
    return SendInPieces(pid, text, {split}, 300);
}

// Header lines of about size bytes in all: one Cookie line of many long
// cookies (a client sends one) as long as a line may be, then lines of
// other fields.
std::string LongHeaderLines(size_t size) {
    std::string lines = "Cookie: ";
    for (int i = 0; lines.size() < 15000; ++i)
        lines += (i == 0 ? "c" : "; c") + std::to_string(i) + "=" + std::string(700, static_cast<char>('a' + i % 26));
    lines += "\r\n";
    for (int i = 0; lines.size() < size; ++i)
        lines += "X-Long-" + std::to_string(i) + ": " + std::string(1900, static_cast<char>('A' + i % 26)) + "\r\n";
    return lines;
}

// Heads longer than a line reader holds reach the origin byte for byte,
// whatever reads them: a request whose 40 KiB of header lines (cookies and
// more) complete after a pause, the same behind a pipelined request (the worker hands the part it
// read back to the listener), and a tunnel whose client sends its first
// bytes right behind a long CONNECT head. A head past the header limit is
// refused with 431.
TEST(HalfHeaderProgram, LongHeadsReachTheOriginWhole) {
    ProxyWithOrigin proxy(
        "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n901 allow url tcptunnel://10.77.0.2:443\n</URLS>\n"
        "</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const pid_t pid = proxy.program.pid;
    const std::string lines = LongHeaderLines(40 * 1024);
    const std::string body = Content(30000, "", 7);
    const auto echoRequest = [&](const std::string& target) {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n" + lines +
               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    // What the origin echoes: the header lines it got, an empty line, the
    // body.
    const auto expectEchoed = [&](const std::string& answer, const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(HalfHeaderStatusOf(answer), 200) << answer.substr(0, 300);
        const size_t echoed = answer.find("\r\n\r\n");
        ASSERT_NE(echoed, std::string::npos);
        const std::string got = answer.substr(echoed + 4);
        // The proxy writes the header anew: each line arrives as sent, in
        // the order sent.
        size_t at = 0;
        for (size_t line = 0; line < lines.size(); line = lines.find("\r\n", line) + 2) {
            const std::string one = lines.substr(line, lines.find("\r\n", line) + 2 - line);
            at = got.find(one, at);
            ASSERT_NE(at, std::string::npos) << "a header line did not reach the origin unchanged: "
                                             << one.substr(0, 20);
        }
        EXPECT_TRUE(got.size() >= body.size() && got.compare(got.size() - body.size(), body.size(), body) == 0)
            << "the body did not reach the origin unchanged";
    };
    const std::string request = echoRequest(proxy.Url("/echo"));
    expectEchoed(SendWithPause(pid, request, 30000), "paused");
    // Behind a whole request, in the same write; the long head completes
    // after the first answer is out.
    const std::string first = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n";
    const std::string both = SendWithPause(pid, first + request, first.size() + 30000);
    ASSERT_EQ(HalfHeaderStatusOf(both), 200) << both.substr(0, 300);
    const size_t second = both.find("HTTP/1.1 200", 10);
    ASSERT_NE(second, std::string::npos) << both.substr(0, 300);
    expectEchoed(both.substr(second), "pipelined");

    // 70 KiB of header lines: past the limit.
    const std::string tooLong = "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n" +
                                LongHeaderLines(70 * 1024) + "\r\n";
    const std::string refused = SendWithPause(pid, tooLong, 40000);
    EXPECT_EQ(HalfHeaderStatusOf(refused), 431) << refused.substr(0, 300);

    FarSide far;
    if (!far.Join(pid)) GTEST_SKIP() << "no veth pair to a second network namespace here";
    Child tunnelOrigin;
    far.Start(&tunnelOrigin, {"python3", std::string(VxSourceDir()) + "/tests/peers/http_origin.py", "443",
                              proxy.files.string(), "10.77.0.2"});
    ASSERT_TRUE(tunnelOrigin.WaitFor("listening", 30)) << tunnelOrigin.text;
    const std::string connect = "CONNECT 10.77.0.2:443 HTTP/1.1\r\nHost: 10.77.0.2:443\r\n" + lines + "\r\n";
    const std::string tunnel = SendWithPause(pid, connect + echoRequest("/echo"), 20000);
    kill(tunnelOrigin.pid, SIGTERM);
    tunnelOrigin.WaitExit();
    ASSERT_EQ(HalfHeaderStatusOf(tunnel), 200) << tunnel.substr(0, 300);
    const size_t inside = tunnel.find("\r\n\r\n");
    ASSERT_NE(inside, std::string::npos);
    expectEchoed(tunnel.substr(inside + 4), "tunnel");
}

}  // namespace

namespace {

// Header lines that bring a head beginning with lead to exactly size bytes
// with its empty line; each line ends in eol.
std::string PadTo(const std::string& lead, size_t size, const std::string& eol) {
    std::string lines;
    for (int i = 0;; ++i) {
        const size_t left = size - lead.size() - lines.size() - eol.size();
        const std::string name = "X-Pad-" + std::to_string(i) + ": ";
        if (left <= 4000) {
            lines += name +
                     std::string(left - name.size() - eol.size(), static_cast<char>('a' + i % 26)) +
                     eol;
            break;
        }
        lines += name + std::string(3000, static_cast<char>('a' + i % 26)) + eol;
    }
    return lead + lines + eol;
}

// Heads at the sizes where the reader and the listener change hands (the
// line reader's 16 KiB, the 64 KiB of fields, the limit with the request
// line, bare LF line ends) reach the origin whole whether they come at once,
// halved, or with their last one to three bytes after a pause; one byte
// past the limit is answered 431, once.
TEST(HalfHeaderProgram, HeadsAtTheLimitsReachTheOriginWholeWhereverTheyPause) {
    ProxyWithOrigin proxy("");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const pid_t pid = proxy.program.pid;
    const std::string body = "0123456789";
    const auto head = [&](size_t size, const std::string& eol) {
        const std::string lead = "POST " + proxy.Url("/echo") + " HTTP/1.1" + eol +
                                 "Host: 127.0.0.1:18080" + eol + "Connection: close" + eol +
                                 "Content-Length: 10" + eol;
        return PadTo(lead, size, eol);
    };
    const size_t requestLine = ("POST " + proxy.Url("/echo") + " HTTP/1.1\r\n").size();
    struct Case {
        std::string name;
        size_t size;
        std::string eol;
        int status;
    };
    std::vector<Case> cases;
    for (size_t size : {16383u, 16384u, 16385u, 32768u, 65535u, 65536u, 65537u})
        cases.push_back({"crlf " + std::to_string(size), size, "\r\n", 200});
    cases.push_back({"cap", requestLine + 65536, "\r\n", 200});
    cases.push_back({"cap+1", requestLine + 65537, "\r\n", 431});
    cases.push_back({"lf 40000", 40000, "\n", 200});
    cases.push_back({"lf cap", requestLine - 1 + 65536, "\n", 200});
    for (const Case& c : cases) {
        const std::string h = head(c.size, c.eol);
        ASSERT_EQ(h.size(), c.size);
        const std::vector<std::vector<size_t>> allSplits{
            {}, {c.size / 2}, {c.size - 1}, {c.size - 2}, {c.size - 3}, {100, c.size - 1}, {c.size}};
        // The ways of one head go at once, each on a connection of its own,
        // so that their pauses overlap.
        std::vector<std::string> answers(allSplits.size());
        std::vector<std::thread> senders;
        for (size_t i = 0; i < allSplits.size(); ++i)
            senders.emplace_back([&, i] { answers[i] = SendInPieces(pid, h + body, allSplits[i], 250); });
        for (std::thread& sender : senders) sender.join();
        for (size_t i = 0; i < allSplits.size(); ++i) {
            const std::vector<size_t>& splits = allSplits[i];
            SCOPED_TRACE(c.name + " split " +
                         (splits.empty() ? std::string("none") : std::to_string(splits.back())));
            const std::string& answer = answers[i];
            EXPECT_EQ(HalfHeaderStatusOf(answer), c.status) << answer.substr(0, 200);
            if (c.status != 200) {
                EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos) << "answered twice";
                continue;
            }
            const size_t e = answer.find("\r\n\r\n");
            ASSERT_NE(e, std::string::npos);
            const std::string got = answer.substr(e + 4);
            size_t line = h.find(c.eol) + c.eol.size();
            for (size_t next; (next = h.find(c.eol, line)) != line; line = next + c.eol.size()) {
                const std::string one = h.substr(line, next - line);
                if (one.rfind("X-Pad", 0) == 0) {
                    ASSERT_NE(got.find(one + "\r\n"), std::string::npos) << one.substr(0, 20);
                }
            }
            EXPECT_EQ(got.substr(got.size() - 10), body);
        }
    }
}

// A long head whose end comes in the same write as two more requests (the
// last with a chunked body): the reader hands out the bytes behind its
// buffer to the next requests in order, wherever the client paused.
TEST(HalfHeaderProgram, RequestsBehindALongHeadAreServedInOrder) {
    ProxyWithOrigin proxy("");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const pid_t pid = proxy.program.pid;
    const std::string lead = "POST " + proxy.Url("/echo") +
                             " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nContent-Length: 5\r\n";
    const std::string first = PadTo(lead, 50000, "\r\n") + "AAAAA";
    const std::string second =
        "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n";
    const std::string third = "POST " + proxy.Url("/echo") +
                              " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: "
                              "close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nBBBBB\r\n0\r\n\r\n";
    const std::string all = first + second + third;
    for (const std::vector<size_t>& splits : std::vector<std::vector<size_t>>{
             {},
             {30000},
             {first.size() - 7},
             {first.size() - 5},
             {first.size() + 10},
             {first.size() + second.size() + 5},
             {30000, first.size() + second.size() + third.size() - 3}}) {
        SCOPED_TRACE(splits.empty() ? 0 : splits.back());
        const std::string answer = SendInPieces(pid, all, splits, 250);
        size_t count = 0;
        for (size_t at = answer.find("HTTP/1.1 200"); at != std::string::npos;
             at = answer.find("HTTP/1.1 200", at + 1))
            ++count;
        EXPECT_EQ(count, 3u) << answer.substr(0, 300);
        // The echoed body of the first, the file, the echoed chunk: in order.
        const size_t echoed = answer.find("\r\n\r\nAAAAA"), file = answer.find("hello\n"),
                     chunk = answer.find("BBBBB");
        EXPECT_NE(echoed, std::string::npos);
        EXPECT_TRUE(echoed < file && file < chunk && chunk != std::string::npos)
            << answer.substr(answer.size() > 400 ? answer.size() - 400 : 0);
    }
}

}  // namespace
