// The shipped service program relaying large scanned downloads, in a
// network namespace of its own with the python origin beside it: a body
// spooled to a file for its scan is relayed from the ring that received it
// while its last 64 KiB wait for the verdict. Each must arrive byte for
// byte at a client that reads slowly (the proxy's sends go out in part and
// wait for room), and an infected tail must stay back. Only a body held
// back whole (an executable or archive) is read back from the spool file.

#include <sys/ioctl.h>

#include <functional>
#include <thread>

#include "ProxyWithOrigin.h"
#include "support/CommandOutput.h"

namespace {

// Far past the ring and the memory spool: the body goes to a spool file.
constexpr size_t kLarge = (6u << 20) + 12345;
const std::string kLargeLength = "Content-Length: " + std::to_string(kLarge);

// A client of the proxy with a small receive buffer, so that the proxy's
// sends only partly go out and it has to wait for room.
int SlowClient(int receiveBuffer) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval tv = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads to the end in small pieces, pausing twice while the proxy's sends
// pile up behind the full buffers.
std::string ReadSlowly(int fd, int* error) {
    std::string all;
    char buf[16384];
    size_t nextPause = 256u << 10;
    for (;;) {
        if (all.size() >= nextPause) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            nextPause = nextPause < (2u << 20) ? (2u << 20) : SIZE_MAX;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            *error = n == 0 ? 0 : errno;
            return all;
        }
        all.append(buf, static_cast<size_t>(n));
    }
}

// Waits until the receive queue of fd stops growing (the proxy's sends
// then wait for room), for at most five seconds.
void WaitUntilQueueFull(int fd) {
    int last = -1, steady = 0;
    for (int i = 0; i < 250 && steady < 10; i++) {
        int queued = 0;
        ioctl(fd, FIONREAD, &queued);
        steady = queued == last ? steady + 1 : 0;
        last = queued;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads to the end, falling behind at each of the offsets (the client
// stops reading until its receive queue is full) and catching up at full
// speed after each.
std::string FallBehindAndCatchUp(int fd, const std::vector<size_t>& offsets, int* error) {
    std::string all;
    std::vector<char> buf(1u << 20);
    size_t next = 0;
    for (;;) {
        if (next < offsets.size() && all.size() >= offsets[next]) {
            WaitUntilQueueFull(fd);
            next++;
        }
        const size_t want = next < offsets.size() && offsets[next] > all.size() ? offsets[next] - all.size() : buf.size();
        const ssize_t n = recv(fd, buf.data(), std::min(want, buf.size()), 0);
        if (n <= 0) {
            *error = n == 0 ? 0 : errno;
            return all;
        }
        all.append(buf.data(), static_cast<size_t>(n));
    }
}

// Sends a GET of path (HTTP/version, the connection to close) through the
// proxy from a slow client and reads the answer with read.
std::string FetchSlowly(ProxyWithOrigin& proxy, const std::string& path, const char* version,
                        const std::function<std::string(int, int*)>& read, int* error) {
    std::string answer;
    InNamespaceOf(proxy.program.pid, [&] {
        const int fd = SlowClient(16384);
        ASSERT_GE(fd, 0);
        const std::string request = "GET " + proxy.Url(path) + " HTTP/" + version +
                                    "\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        answer = read(fd, error);
        close(fd);
    });
    return answer;
}

// The body after the header of an answer, dechunked when chunked; complete
// is false for a cut chunked body.
std::string BodyOf(const std::string& answer, bool* complete) {
    const size_t end = answer.find("\r\n\r\n");
    *complete = false;
    if (end == std::string::npos) return "";
    const std::string head = answer.substr(0, end);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) return Dechunk(answer, end + 4, complete);
    *complete = true;
    return answer.substr(end + 4);
}

// The bytes of gzip -n -c over data (the real tool), or empty.
std::string Gzip(const fs::path& dir, const std::string& data) {
    const fs::path plain = dir / "plain";
    InstallTree::WriteText(plain, data);
    FILE* p = popen(("gzip -n -c '" + plain.string() + "'").c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// A spooled body reaches a slow client whole: with a length, chunked and
// re-chunked for an HTTP/1.1 client, to an HTTP/1.0 client, and a
// gzip-coded body, whose spool holds the decoded bytes while the client
// gets them as sent.
TEST(LargeDownloadProgram, LargeBodiesReachASlowClientWhole) {
    ProxyWithOrigin proxy("");
    const std::string data = Content(kLarge, "%PDF-1.4\n", 41);
    const std::string coded = Gzip(proxy.tree.dir.path, data);
    ASSERT_GT(coded.size(), kLarge / 2);
    proxy.AddFile("big.pdf", data);
    proxy.AddFile("big.pdf.gz", coded);
    proxy.Start();
    struct Case {
        const char* path;
        const char* version;
        const char* framing;
        const std::string& body;
    };
    for (const Case& c : {Case{"/files/big.pdf", "1.1", kLargeLength.c_str(), data},
                          Case{"/chunked/big.pdf", "1.1", "Transfer-Encoding: chunked", data},
                          Case{"/files/big.pdf", "1.0", kLargeLength.c_str(), data},
                          Case{"/coded/gzip/big.pdf.gz", "1.1", "Content-Encoding: gzip", coded}}) {
        int error = -1;
        const std::string answer = FetchSlowly(proxy, c.path, c.version, ReadSlowly, &error);
        EXPECT_EQ(error, 0) << c.path << " " << c.version;
        EXPECT_NE(answer.substr(0, answer.find("\r\n\r\n")).find(c.framing), std::string::npos)
            << c.path << " " << c.version << "\n" << answer.substr(0, 400);
        bool complete = false;
        const std::string body = BodyOf(answer, &complete);
        EXPECT_TRUE(complete) << c.path << " " << c.version;
        EXPECT_EQ(body.size(), c.body.size()) << c.path << " " << c.version;
        EXPECT_TRUE(body == c.body) << c.path << " " << c.version << ": the body differs";
    }
}

// A virus at the end of a large body with a length: the bytes before the
// held-back tail have gone out, the tail never does, and the client sees a
// body shorter than announced.
TEST(LargeDownloadProgram, InfectedTailStaysBack) {
    ProxyWithOrigin proxy("");
    const std::string data = Content(kLarge, "%PDF-1.4\n", 42) + kEicar;
    proxy.AddFile("late.pdf", data);
    proxy.Start();
    int error = -1;
    const std::string answer = FetchSlowly(proxy, "/files/late.pdf", "1.1", ReadSlowly, &error);
    ASSERT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer.substr(0, 300);
    bool complete = false;
    const std::string body = BodyOf(answer, &complete);
    EXPECT_EQ(answer.find("EICAR-STANDARD-ANTIVIRUS"), std::string::npos);
    // What went out is the start of the body; of the 64 KiB held back only
    // trickles went while the scan ran, never the last 32 KiB.
    EXPECT_GT(body.size(), kLarge / 2);
    EXPECT_LE(body.size() + 32768, data.size());
    EXPECT_TRUE(data.compare(0, body.size(), body) == 0) << "the relayed part differs";
    // The request's log line says the client got a cut body, not a complete
    // exchange.
    proxy.Stop();
    std::istringstream log(proxy.ProxyLog());
    std::string line;
    for (std::string l; std::getline(log, l);)
        if (l.find("late.pdf") != std::string::npos && l.find("Infection blocked") != std::string::npos) line = l;
    ASSERT_FALSE(line.empty()) << proxy.ProxyLog();
    EXPECT_NE(line.find("server_aborted"), std::string::npos) << line;
    EXPECT_EQ(line.find("complete"), std::string::npos) << line;
}

// A client that falls behind again and again (its receive queue full, the
// proxy's sends waiting, the ring filling up behind them) and then catches
// up gets every byte once and in order: with a length, chunked and to an
// HTTP/1.0 client. The pauses lie at offsets that meet the ring's wrap in
// different places; sha256sum compares the bodies.
TEST(LargeDownloadProgram, AClientThatFallsBehindAndCatchesUpGetsEachByteOnceInOrder) {
    ProxyWithOrigin proxy("");
    const std::string data = Content(kLarge, "%PDF-1.4\n", 43);
    proxy.AddFile("big.pdf", data);
    proxy.Start();
    const std::vector<size_t> pauses = {70001, 600007, 1048577, 1600009, 2621440, 4100003, kLarge - 70000};
    struct Case {
        const char* path;
        const char* version;
    };
    for (const Case& c : {Case{"/files/big.pdf", "1.1"}, Case{"/chunked/big.pdf", "1.1"}, Case{"/files/big.pdf", "1.0"}}) {
        int error = -1;
        // The pauses count from the answer's start: its header is short.
        const std::string answer = FetchSlowly(
            proxy, c.path, c.version, [&](int fd, int* e) { return FallBehindAndCatchUp(fd, pauses, e); }, &error);
        EXPECT_EQ(error, 0) << c.path << " " << c.version;
        bool complete = false;
        const std::string body = BodyOf(answer, &complete);
        EXPECT_TRUE(complete) << c.path << " " << c.version;
        EXPECT_EQ(body.size(), data.size()) << c.path << " " << c.version;
        const fs::path got = proxy.tree.dir.path / "got";
        InstallTree::WriteText(got, body);
        EXPECT_EQ(Sha256(got), Sha256(proxy.files / "big.pdf")) << c.path << " " << c.version;
    }
}

// The cache's step line says how many bytes were read back from the spool
// file: none for a large scanned body relayed from the ring that received
// it (a client that keeps up, and one that falls behind), the whole body
// for an archive, which is held back whole until its verdict and then
// served from the file.
TEST(LargeDownloadProgram, OnlyABodyHeldBackWholeIsReadBackFromTheSpool) {
    ProxyWithOrigin proxy("<LOG>\n<LOG_DEBUG>\nenable yes\n</LOG_DEBUG>\n</LOG>\n");
    proxy.AddFile("big.pdf", Content(kLarge, "%PDF-1.4\n", 44));
    proxy.AddFile("slow.pdf", Content(kLarge, "%PDF-1.4\n", 45));
    // An archive of a random file (stored as it is), made by gzip.
    const fs::path plain = proxy.tree.dir.path / "random.bin";
    InstallTree::WriteText(plain, Content(3u << 20, "", 46));
    std::string out;
    ASSERT_EQ(RunCommandOutput("gzip -1 -n -c '" + plain.string() + "' > '" + (proxy.files / "big.gz").string() + "'",
                               &out),
              0);
    proxy.Start();
    const fs::path logs = proxy.tree.dir.path / "log";
    const fs::path got = proxy.tree.dir.path / "got";

    for (const char* name : {"big.pdf", "big.gz"}) {
        const auto [status, ignored] = proxy.Curl({"-o", got.string(), proxy.Url(std::string("/files/") + name)});
        EXPECT_EQ(status, 0) << name;
        EXPECT_EQ(Sha256(got), Sha256(proxy.files / name)) << name;
    }
    int error = -1;
    const std::string answer = FetchSlowly(
        proxy, "/files/slow.pdf", "1.1", [](int fd, int* e) { return FallBehindAndCatchUp(fd, {1048577, 3000017}, e); },
        &error);
    EXPECT_EQ(error, 0);
    bool complete = false;
    EXPECT_EQ(BodyOf(answer, &complete).size(), kLarge);

    struct Case {
        const char* name;
        u64 readBack;
    };
    for (const Case& c : {Case{"big.pdf", 0}, Case{"slow.pdf", 0}, Case{"big.gz", fs::file_size(proxy.files / "big.gz")}}) {
        const std::string line = StepLine(logs, proxy.Url(std::string("/files/") + c.name));
        ASSERT_FALSE(line.empty()) << c.name;
        const size_t at = line.find("spool-read=");
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(std::stoull(line.substr(at + 11)), c.readBack) << c.name << ": " << line;
    }
}

}  // namespace
