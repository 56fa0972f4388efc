// The shipped service program relaying large scanned downloads, in a
// network namespace of its own with the python origin beside it: a body
// spooled to a file for its scan is relayed from the ring that received it
// while its last 64 KiB wait for the verdict. Each must arrive byte for
// byte at a client that reads slowly (the proxy's sends go out in part and
// wait for room), and an infected tail must stay back.

#include <thread>

#include "ProxyWithOrigin.h"

namespace {

const bool g_programSet = (g_program = VX_PROGRAM_PATH, true);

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
        std::string answer;
        int error = -1;
        InNamespaceOf(proxy.program.pid, [&] {
            const int fd = SlowClient(16384);
            ASSERT_GE(fd, 0);
            const std::string request = "GET " + proxy.Url(c.path) + " HTTP/" + c.version +
                                        "\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n";
            ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
            answer = ReadSlowly(fd, &error);
            close(fd);
        });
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
    std::string answer;
    int error = -1;
    InNamespaceOf(proxy.program.pid, [&] {
        const int fd = SlowClient(16384);
        ASSERT_GE(fd, 0);
        const std::string request =
            "GET " + proxy.Url("/files/late.pdf") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        answer = ReadSlowly(fd, &error);
        close(fd);
    });
    ASSERT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer.substr(0, 300);
    bool complete = false;
    const std::string body = BodyOf(answer, &complete);
    EXPECT_EQ(answer.find("EICAR-STANDARD-ANTIVIRUS"), std::string::npos);
    // What went out is the start of the body; of the 64 KiB held back only
    // trickles went while the scan ran, never the last 32 KiB.
    EXPECT_GT(body.size(), kLarge / 2);
    EXPECT_LE(body.size() + 32768, data.size());
    EXPECT_TRUE(data.compare(0, body.size(), body) == 0) << "the relayed part differs";
}

}  // namespace
