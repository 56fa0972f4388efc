// The shipped service program relaying large scanned downloads through the
// kernel, against a hostile origin (tests/peers/hostile_large_origin.py)
// and hostile clients: answers whose framing lies or runs on past their
// length, resets at every stage of a body, clients that stall or reset,
// and infected bodies with the signature at the edges of the relay's
// steps. The client must get the origin's bytes in order or a body short
// of its length, never an infected body whole, never bytes of another
// answer, and every later download must still arrive byte for byte.

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>

#include "ProgramDescriptors.h"
#include "ProxyWithOrigin.h"
#include "support/BoundConnect.h"

namespace {

using webproxytest::CountDescriptors;
using webproxytest::SettlesAt;
using webproxytest::SocketsToPort;
using webproxytest::Threads;

constexpr size_t kHostileHold = 65536;
constexpr size_t kHostileLarge = (3u << 20) + 4321;
const std::string kSmall = "small answer of the origin\n";

// One answer read by its framing from a kept-alive client connection.
struct Answer {
    int status = 0;
    long long length = -1; // its Content-Length, -1 without one
    std::string body;
    bool closed = false; // the connection ended before the answer did
};

std::string Request(const std::string& method, const std::string& url, bool close) {
    return method + " " + url + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Reads one answer to a request of method from fd; bytes read past it
// stay in pending for the next.
Answer ReadAnswer(int fd, const std::string& method, std::string* pending = nullptr) {
    Answer a;
    std::string text = pending != nullptr ? *pending : "";
    char buf[65536];
    size_t end = std::string::npos;
    while ((end = text.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            a.closed = true;
            return a;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    if (text.compare(0, 5, "HTTP/") == 0) a.status = std::atoi(text.c_str() + 9);
    const size_t at = text.find("\r\nContent-Length: ");
    if (at != std::string::npos && at < end) a.length = std::stoll(text.substr(at + 18));
    a.body = text.substr(end + 4);
    const bool bodiless = method == "HEAD" || a.status == 204 || a.status == 304;
    const size_t coding = text.find("\r\nTransfer-Encoding: chunked");
    if (!bodiless && coding != std::string::npos && coding < end) {
        // The proxy's own pages: read up to the last chunk.
        bool complete = false;
        std::string body = Dechunk(a.body, 0, &complete);
        while (!complete) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                a.closed = true;
                break;
            }
            a.body.append(buf, static_cast<size_t>(n));
            body = Dechunk(a.body, 0, &complete);
        }
        a.body = body;
        if (pending != nullptr) pending->clear();
        return a;
    }
    const size_t want = bodiless ? 0 : a.length < 0 ? SIZE_MAX : static_cast<size_t>(a.length);
    while (a.body.size() < want) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            a.closed = true;
            break;
        }
        a.body.append(buf, static_cast<size_t>(n));
    }
    if (pending != nullptr) *pending = a.body.size() > want ? a.body.substr(want) : "";
    if (a.body.size() > want) a.body.resize(want);
    return a;
}

// The request status an access line ends with ("complete",
// "server_early_eof", ...).
std::string RequestStatusOf(const std::string& line) {
    const size_t at = line.find_last_of(' ');
    return at == std::string::npos ? "" : line.substr(at + 1);
}

int HostileConnect() {
    const int fd = ConnectLoopback(8080);
    timeval tv = {60, 0};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void SendText(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// A GET of url on a connection of its own (closed by the request when
// closing is set), its answer read by its framing; a connection that could
// not be made fails the test and reads as closed.
Answer GetOnNewConnection(const std::string& url, bool closing) {
    const int fd = HostileConnect();
    EXPECT_GE(fd, 0) << url;
    Answer a;
    a.closed = true;
    if (fd < 0) return a;
    SendText(fd, Request("GET", url, closing));
    a = ReadAnswer(fd, "GET");
    close(fd);
    return a;
}

struct HostileProxy : ProxyWithOrigin {
    HostileProxy()
        : ProxyWithOrigin("<LOG>\n<LOG_DEBUG>\nenable yes\n</LOG_DEBUG>\n</LOG>\n"
                          "<http_proxy>\nserverResponse_Timeout 5000\n</http_proxy>\n") {}
    // The bytes the cache's step line for path says went through the
    // kernel; -1 without a line.
    long long Spliced(const std::string& path) {
        const std::string line = StepLine(tree.dir.path / "log", Url(path));
        const size_t at = line.find("spliced=");
        return at == std::string::npos ? -1 : std::stoll(line.substr(at + 8));
    }
    // A download of the small file on a connection of its own.
    std::string Small() {
        std::string body;
        InNamespaceOf(program.pid, [&] {
            body = GetOnNewConnection(Url("/files/small.txt"), true).body;
        });
        return body;
    }
    // The access line of the request for path, once written (20 s at most).
    std::string AccessLine(const std::string& path) {
        const std::string want = "\"GET " + Url(path) + " HTTP/1.1\"";
        for (int i = 0; i < 200; i++) {
            std::istringstream text(ProxyLog());
            for (std::string line; std::getline(text, line);)
                if (line.find(want) != std::string::npos) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }
    // A whole download by curl, compared with the origin's file.
    void ExpectWhole(const std::string& name, const std::string& after) {
        const fs::path got = tree.dir.path / "got";
        fs::remove(got);
        const auto [status, ignored] = Curl({"-o", got.string(), Url("/files/" + name)});
        EXPECT_EQ(status, 0) << name << " after " << after;
        EXPECT_EQ(Sha256(got), Sha256(files / name)) << name << " after " << after;
    }
};

// Answers whose framing the proxy could read another way than the client,
// each followed on the same client connection (where it is still open) by
// a request for a small file, and then on a new one: the first answer is
// framed as the origin declared it or not at all, and the small file's
// answer is the small file, never the bytes the origin sent on past the
// end it declared.
TEST(KernelRelayHostileProgram, LyingFramingNeverShiftsLaterAnswers) {
    HostileProxy proxy;
    const std::string data = Content(kHostileLarge, "%PDF-1.4\n", 5);
    proxy.AddFile("large.pdf", data);
    proxy.AddFile("small.txt", kSmall);
    proxy.Start("hostile_large_origin.py");
    struct Row {
        const char* method;
        const char* path; // below the origin; NAME is large.pdf
        int status;       // of the first answer; 0: the proxy's own error
        bool body;        // the first answer carries the file
    };
    const Row rows[] = {
        {"GET", "/over/large.pdf", 200, true},        // more than announced
        {"GET", "/status/204/large.pdf", 204, false}, // a body-less status with a body
        {"GET", "/status/304/large.pdf", 304, false},
        {"HEAD", "/files/large.pdf", 200, false},  // HEAD answered with a body
        {"GET", "/partial/large.pdf", 206, true},  // a range
        {"GET", "/interim/large.pdf", 200, true},  // a 1xx that announces a body
        {"GET", "/twocl/large.pdf?0", 200, true},  // two equal lengths
        {"GET", "/twocl/large.pdf?100", 0, false}, // two lengths
        {"GET", "/clte/large.pdf", 0, false},      // a length and chunks
        {"GET", "/over/large.pdf", 200, true},     // again, on kept server connections
    };
    for (const Row& row : rows) {
        InNamespaceOf(proxy.program.pid, [&] {
            int fd = HostileConnect();
            ASSERT_GE(fd, 0);
            SendText(fd, Request(row.method, proxy.Url(row.path), false));
            std::string pending;
            const Answer first = ReadAnswer(fd, row.method, &pending);
            if (row.status != 0)
                EXPECT_EQ(first.status, row.status) << row.path;
            else
                EXPECT_GE(first.status, 500) << row.path;
            if (row.body) {
                EXPECT_FALSE(first.closed) << row.path;
                EXPECT_EQ(first.length, static_cast<long long>(data.size())) << row.path;
                EXPECT_TRUE(first.body == data)
                    << row.path << ": " << first.body.size() << " bytes, not the file";
            } else {
                EXPECT_EQ(first.body.find(data.substr(0, 4096)), std::string::npos) << row.path;
            }
            if (first.closed) {
                close(fd);
                fd = HostileConnect();
                ASSERT_GE(fd, 0);
                pending.clear();
            }
            SendText(fd, Request("GET", proxy.Url("/files/small.txt"), true));
            const Answer second = ReadAnswer(fd, "GET", &pending);
            close(fd);
            EXPECT_EQ(second.status, 200) << "after " << row.path;
            EXPECT_EQ(second.body, kSmall) << "after " << row.path;
        });
        EXPECT_EQ(proxy.Small(), kSmall) << "after " << row.path;
    }
    // A client that sends its next request right behind the first, in one
    // write: the large body goes out whole before the next answer starts.
    InNamespaceOf(proxy.program.pid, [&] {
        const int fd = HostileConnect();
        ASSERT_GE(fd, 0);
        SendText(fd, Request("GET", proxy.Url("/files/large.pdf"), false) +
                         Request("GET", proxy.Url("/files/small.txt"), true));
        std::string pending;
        const Answer first = ReadAnswer(fd, "GET", &pending);
        const Answer second = ReadAnswer(fd, "GET", &pending);
        close(fd);
        EXPECT_TRUE(first.body == data)
            << "pipelined: " << first.body.size() << " bytes, not the file";
        EXPECT_EQ(second.body, kSmall) << "pipelined";
    });
}

// The origin resets the connection at every stage of a large body: inside
// the first receive, in the middle, before, at and inside the edge of the
// last 64 KiB, one byte short; a client resets in the middle of one. Each
// cut client gets a prefix of the body and an end, never the whole, and
// the access log does not call it complete; every download after it (the
// threads' pipes and spool files reused) arrives byte for byte, also a
// shorter one after a longer.
TEST(KernelRelayHostileProgram, CutsAtEveryStageLeaveLaterDownloadsWhole) {
    HostileProxy proxy;
    const std::string data = Content(kHostileLarge, "%PDF-1.4\n", 17);
    proxy.AddFile("large.pdf", data);
    proxy.AddFile("shorter.pdf", Content((1u << 20) + kHostileHold + 333, "%PDF-1.4\n", 18));
    proxy.AddFile("small.txt", kSmall);
    proxy.Start("hostile_large_origin.py");
    const size_t cuts[] = {1000,           (1u << 20) + 7,     kHostileLarge / 2,    kHostileLarge - kHostileHold - 1,
                           kHostileLarge - kHostileHold, kHostileLarge - kHostileHold + 1, kHostileLarge - 1000, kHostileLarge - 1};
    for (const size_t at : cuts) {
        InNamespaceOf(proxy.program.pid, [&] {
            const Answer a = GetOnNewConnection(proxy.Url("/rst/large.pdf?" + std::to_string(at)), false);
            // Cut before the proxy answered: its own error page.
            if (a.status != 200) {
                EXPECT_GE(a.status, 500) << at;
                return;
            }
            EXPECT_TRUE(a.closed) << at << ": the connection stayed open after a cut body";
            EXPECT_LT(a.body.size(), data.size()) << at;
            EXPECT_TRUE(data.compare(0, a.body.size(), a.body) == 0) << at << ": not a prefix";
        });
        const std::string line = proxy.AccessLine("/rst/large.pdf?" + std::to_string(at));
        EXPECT_NE(RequestStatusOf(line), "complete") << at << ": " << line;
        proxy.ExpectWhole("shorter.pdf", "a reset at " + std::to_string(at));
        proxy.ExpectWhole("large.pdf", "a reset at " + std::to_string(at));
    }
    // A client that resets after 1.5 MiB, its relay blocked on a full
    // send side.
    InNamespaceOf(proxy.program.pid, [&] {
        const int fd = HostileConnect();
        ASSERT_GE(fd, 0);
        SendText(fd, Request("GET", proxy.Url("/files/large.pdf"), true));
        std::string got;
        char buf[65536];
        while (got.size() < (3u << 19)) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        const linger hard = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
    });
    proxy.ExpectWhole("shorter.pdf", "a client's reset");
    EXPECT_EQ(proxy.Small(), kSmall);
}

// A server that sends a large body in ragged pieces, from a few bytes to
// more than a receive step, a few at a time: the relay's steps end
// anywhere and its send pipe fills with small parts (then the ring takes
// over); the client still gets the body byte for byte.
TEST(KernelRelayHostileProgram, RaggedBodiesArriveByteIdentical) {
    HostileProxy proxy;
    proxy.AddFile("large.pdf", Content(kHostileLarge, "%PDF-1.4\n", 23));
    proxy.AddFile("near.pdf", Content((1u << 20) + 3 * kHostileHold + 5, "%PDF-1.4\n", 24));
    proxy.Start("hostile_large_origin.py");
    const char* paths[] = {"/ragged/near.pdf?64", "/ragged/near.pdf?4097",
                           "/ragged/large.pdf?70000", "/ragged/large.pdf?200000"};
    const fs::path got = proxy.tree.dir.path / "got";
    for (const std::string path : paths) {
        fs::remove(got);
        const auto [status, ignored] = proxy.Curl({"-o", got.string(), proxy.Url(path)});
        EXPECT_EQ(status, 0) << path;
        const std::string name = path.substr(8, path.find('?') - 8);
        EXPECT_EQ(Sha256(got), Sha256(proxy.files / name)) << path;
        // The relay took every one of them; the smallest pieces fill the
        // send pipe's slots early and the ring takes over.
        EXPECT_GT(proxy.Spliced(path), 0) << path;
    }
}

// A verdict slower than the send interval: the held-back bytes trickle out
// of the ring the relay handed them to while the scan runs; a clean body
// then arrives whole, an infected one never.
TEST(KernelRelayHostileProgram, SlowVerdictTricklesFromTheHeldBytes) {
    ProxyWithOrigin proxy(
        "<LOG>\n<LOG_DEBUG>\nenable yes\n</LOG_DEBUG>\n</LOG>\n<scanner>\nsend_chunk_interval "
        "1\n</scanner>\n");
    const size_t size = 12u << 20;
    const std::string clean = Content(size, "%PDF-1.4\n", 31);
    std::string infected = clean;
    infected.replace(size - kHostileHold - 10, sizeof kEicar - 1, kEicar);
    proxy.AddFile("clean.pdf", clean);
    proxy.AddFile("infected.pdf", infected);
    proxy.Start("hostile_large_origin.py");
    for (int round = 0; round < 2; round++) {
        InNamespaceOf(proxy.program.pid, [&] {
            for (const char* name : {"clean.pdf", "infected.pdf"}) {
                const Answer a = GetOnNewConnection(
                    proxy.Url(std::string("/files/") + name + "?" + std::to_string(round)), true);
                if (name[0] == 'c') {
                    EXPECT_TRUE(a.body == clean) << a.body.size() << " bytes, not the clean file";
                } else {
                    EXPECT_LT(a.body.size(), size - kHostileHold / 2);
                    size_t diff = 0;
                    while (diff < a.body.size() && a.body[diff] == infected[diff])
                        diff++;
                    EXPECT_EQ(diff, a.body.size())
                        << "not a prefix: " << a.body.size() << " bytes, differ at " << diff << " ["
                        << a.body.substr(diff, 80) << "]";
                }
            }
        });
    }
    EXPECT_NE(proxy.ProxyLog().find("EICAR-Test-File"), std::string::npos);
    // The scan took longer than the interval at least once: the trickle ran.
    int timeouts = 0;
    for (const char* url : {"/files/clean.pdf?0", "/files/clean.pdf?1", "/files/infected.pdf?0",
                            "/files/infected.pdf?1"}) {
        const std::string line = StepLine(proxy.tree.dir.path / "log", proxy.Url(url));
        const size_t at = line.find("wait time-outs=");
        ASSERT_NE(at, std::string::npos) << url;
        EXPECT_EQ(line.find("spliced=0"), std::string::npos) << line;
        timeouts += std::atoi(line.c_str() + at + 15);
    }
    EXPECT_GT(timeouts, 0);
}

// The stand-in engine's signature at the start, across the first receive
// steps, just before, across and inside the held-back 64 KiB, at the last
// byte, and a ZIP whose central directory is at its end: no client gets
// the infected body whole, and a clean download after each is whole.
TEST(KernelRelayHostileProgram, InfectedBodiesNeverArriveWhole) {
    HostileProxy proxy;
    const size_t eicar = sizeof kEicar - 1;
    const size_t places[] = {0,
                             (1u << 20) + (128u << 10) - 30,
                             (1u << 20) + (256u << 10) - 1,
                             kHostileLarge - kHostileHold - eicar,
                             kHostileLarge - kHostileHold - eicar / 2,
                             kHostileLarge - kHostileHold,
                             kHostileLarge - eicar};
    std::vector<std::string> names;
    for (const size_t at : places) {
        std::string data = Content(kHostileLarge, "%PDF-1.4\n", static_cast<unsigned>(at));
        data.replace(at, eicar, kEicar);
        names.push_back("v" + std::to_string(at) + ".pdf");
        proxy.AddFile(names.back(), data);
    }
    // The ZIP: the signature in a stored member ahead of 3 MiB of others.
    const fs::path member = proxy.tree.dir.path / "eicar.com";
    InstallTree::WriteText(member, kEicar);
    const fs::path filler = proxy.tree.dir.path / "filler.bin";
    InstallTree::WriteText(filler, Content(3u << 20, "", 77));
    ASSERT_EQ(
        system(
            ("python3 -c \"import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w', "
             "zipfile.ZIP_STORED) as z:\n"
             "    z.write(sys.argv[2], 'eicar.com')\n    z.write(sys.argv[3], 'filler.bin')\" '" +
             (proxy.files / "v.zip").string() + "' '" + member.string() + "' '" + filler.string() +
             "'")
                .c_str()),
        0);
    names.push_back("v.zip");
    // Shorter than where most signatures sit: the spool file a thread
    // keeps must never give it an old body's tail.
    proxy.AddFile("clean.pdf", Content((1u << 20) + 3 * kHostileHold, "%PDF-1.4\n", 3));
    proxy.AddFile("small.txt", kSmall);
    proxy.Start("hostile_large_origin.py");
    for (const std::string& name : names) {
        const std::string data = ReadFile(proxy.files / name);
        // As the file is, in ragged pieces that move the relay's steps, and
        // cut by a reset short of its end (never scanned, its spool left
        // as it was).
        for (const std::string& path : {"/files/" + name, "/ragged/" + name + "?70000",
                                        "/rst/" + name + "?" + std::to_string(data.size() - 100)}) {
            InNamespaceOf(proxy.program.pid, [&] {
                const Answer a = GetOnNewConnection(proxy.Url(path), false);
                if (a.status == 200) {
                    EXPECT_TRUE(a.closed) << path;
                    EXPECT_LT(a.body.size(), data.size()) << path;
                    EXPECT_TRUE(data.compare(0, a.body.size(), a.body) == 0)
                        << path << ": not a prefix";
                } else {
                    EXPECT_EQ(a.body.find(kEicar), std::string::npos) << path;
                }
            });
            proxy.ExpectWhole("clean.pdf", path);
        }
    }
    // The same body labelled with content codings it does not have: the
    // proxy cannot undo them, or undoes none, and either way the client
    // that takes the body as it is never gets it whole.
    const std::string coded = names[3];
    const std::string data = ReadFile(proxy.files / coded);
    for (const char* coding :
         {"gzip", "deflate", "br", "x-custom", "identity", "GZIP", "gzip,%20identity"}) {
        const std::string path = std::string("/coded/") + coding + "/" + coded + "?" + coding;
        InNamespaceOf(proxy.program.pid, [&] {
            const Answer a = GetOnNewConnection(proxy.Url(path), false);
            EXPECT_FALSE(a.body == data) << path << ": the infected body arrived whole";
            EXPECT_TRUE(a.status != 200 || data.compare(0, a.body.size(), a.body) == 0)
                << path << ": not a prefix";
        });
    }
    const std::string log = proxy.ProxyLog();
    for (const std::string& name : names)
        EXPECT_NE(log.find(name), std::string::npos) << "no finding for " << name;
}

// One client address holds many large downloads at once, each stalled in
// the middle (its send side full while the origin has more), while others
// are cut by resets in parallel: another client is still served at once,
// every stalled download then ends byte for byte, and afterwards the
// program holds no more descriptors than before, its pipes no more than
// the pair each thread keeps.
TEST(KernelRelayHostileProgram, ManyStalledAndCutDownloadsLeaveOthersServed) {
    HostileProxy proxy;
    // Longer than the proxy's send buffer and the client's receive buffer
    // together, so that the relay itself waits.
    const std::string data = Content(8u << 20, "%PDF-1.4\n", 41);
    proxy.AddFile("large.pdf", data);
    proxy.AddFile("small.txt", kSmall);
    proxy.Start("hostile_large_origin.py");
    const pid_t pid = proxy.program.pid;
    // Sockets apart from upstream connections to the origin: those of the
    // downloads that end whole are kept for reuse, idle, until the pool's
    // maintenance pass (every minute) closes them.
    const auto ownSockets = [pid] { return CountDescriptors(pid).sockets - SocketsToPort(pid, kOriginPort); };
    const size_t before = ownSockets();
    constexpr int kStalled = 16;
    InNamespaceOf(pid, [&] {
        std::vector<int> fds;
        std::vector<std::string> got(kStalled);
        char buf[65536];
        for (int i = 0; i < kStalled; i++) {
            const int fd = HostileConnect();
            ASSERT_GE(fd, 0);
            // Room for two of loopback's segments: below that the window
            // never reopens by itself.
            const int room = 256 << 10;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
            SendText(fd, Request("GET", proxy.Url("/files/large.pdf?" + std::to_string(i)), true));
            fds.push_back(fd);
        }
        // Each reads past the first MiB, into the relay, and stops there.
        for (int i = 0; i < kStalled; i++) {
            while (got[i].size() < (5u << 18)) {
                const ssize_t n = recv(fds[i], buf, sizeof buf, 0);
                if (n <= 0) {
                    for (const int open : fds)
                        close(open);
                    FAIL() << i << ": ended after " << got[i].size() << " bytes";
                }
                got[i].append(buf, static_cast<size_t>(n));
            }
        }
        // Meanwhile: resets at every stage, eight at a time, and the small
        // file for another request, served within seconds.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> cutters;
        for (int t = 0; t < 8; t++) {
            cutters.emplace_back([&, t] {
                InNamespaceOf(pid, [&] {
                    for (int k = 0; k < 12; k++) {
                        const size_t at = (1u << 20) + (static_cast<size_t>(t * 12 + k) * 70001) %
                                                           (data.size() - (1u << 20));
                        const int fd = HostileConnect();
                        if (fd < 0) continue;
                        SendText(fd,
                                 Request("GET", proxy.Url("/rst/large.pdf?" + std::to_string(at)),
                                         true));
                        const Answer a = ReadAnswer(fd, "GET");
                        close(fd);
                        EXPECT_LT(a.body.size(), data.size()) << at;
                    }
                });
            });
        }
        const int fd = HostileConnect();
        ASSERT_GE(fd, 0);
        SendText(fd, Request("GET", proxy.Url("/files/small.txt"), true));
        EXPECT_EQ(ReadAnswer(fd, "GET").body, kSmall);
        close(fd);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  10.0);
        for (std::thread& c : cutters)
            c.join();
        // The stalled ones read on to their ends.
        for (int i = 0; i < kStalled; i++) {
            got[i] += ReadToEnd(fds[i]);
            close(fds[i]);
            const size_t end = got[i].find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos) << i;
            EXPECT_TRUE(got[i].compare(end + 4, std::string::npos, data) == 0)
                << i << ": body differs";
        }
    });
    // Connections all closed, but for the idle upstream connections kept
    // for reuse, at most one for each download that ended whole (the cut
    // ones' are gone); each thread keeps no more than its pair of pipes and
    // its spool file.
    EXPECT_EQ(SettlesAt(before, ownSockets), before);
    EXPECT_LE(SocketsToPort(pid, kOriginPort), static_cast<size_t>(kStalled + 8));
    const webproxytest::Descriptors after = CountDescriptors(pid);
    EXPECT_LE(after.pipes, 4 * Threads(pid) + 8);
    EXPECT_LE(after.others - after.sockets, Threads(pid) + 24);
    proxy.ExpectWhole("large.pdf", "many stalled and cut downloads");
}

// At the session limit, one client's downloads stream through the kernel
// relay, server and client both fast, when another client comes: the
// busiest gives way in the middle of its body. Its client gets a body short
// of its length, and the access log never calls that transfer complete.
TEST(KernelRelayHostileProgram, ASessionGivingWayMidBodyIsNotLoggedComplete) {
    constexpr int kLimit = 2;
    ProxyWithOrigin proxy("<http_proxy>\nthreads_limit " + std::to_string(kLimit) +
                          "\n</http_proxy>\n");
    proxy.AddFile("lead.pdf", "%PDF-1.4\n" + Content(4096, "", 9));
    proxy.AddFile("small.txt", kSmall);
    proxy.Start("hostile_large_origin.py");
    const pid_t pid = proxy.program.pid;
    constexpr size_t kStream = 400u << 20;
    std::vector<size_t> got(kLimit, 0);
    std::atomic<int> streaming{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < kLimit; i++) {
        busy.emplace_back([&, i] {
            InNamespaceOf(pid, [&] {
                const int fd = testsupport::ConnectBound("127.0.0.2", "127.0.0.1", 8080, 60);
                ASSERT_GE(fd, 0);
                SendText(fd, Request("GET",
                                     proxy.Url("/stream/lead.pdf?" + std::to_string(kStream) + "&" +
                                               std::to_string(i)),
                                     true));
                char buf[1 << 16];
                bool counted = false;
                for (;;) {
                    const ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    got[i] += static_cast<size_t>(n);
                    if (!counted && got[i] > (16u << 20)) {
                        counted = true;
                        streaming++;
                    }
                }
                close(fd);
            });
        });
    }
    for (int i = 0; i < 600 && streaming.load() < kLimit; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(streaming.load(), kLimit) << "the downloads did not stream";
    const auto [status, body] =
        proxy.Curl({"--interface", "127.0.0.3", proxy.Url("/files/small.txt")});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, kSmall);
    for (std::thread& t : busy)
        t.join();
    ASSERT_EQ(streaming.load(), kLimit);
    ASSERT_TRUE(proxy.program.WaitFor("gave way to another client's at the session limit", 20))
        << proxy.program.text;
    // One of them was cut; its access line does not say complete.
    int cut = 0;
    for (int i = 0; i < kLimit; i++) {
        const std::string path =
            "/stream/lead.pdf?" + std::to_string(kStream) + "&" + std::to_string(i);
        if (got[i] >= kStream) continue;
        cut++;
        const std::string want = "\"GET " + proxy.Url(path) + " HTTP/1.1\"";
        std::string line;
        for (int k = 0; k < 200 && line.empty(); k++) {
            std::istringstream text(proxy.ProxyLog());
            for (std::string l; std::getline(text, l);)
                if (l.find(want) != std::string::npos) line = l;
            if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(line.empty()) << path;
        EXPECT_NE(RequestStatusOf(line), "complete") << line;
    }
    EXPECT_EQ(cut, 1);
}

} // namespace
