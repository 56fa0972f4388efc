// The shipped service program behind kernel redirection (nftables tproxy)
// in a network namespace of its own: a redirected HTTP request is decided
// before anything reaches its destination. Skipped with the reason where
// nftables or its tproxy target is not to be had.

#include <brotli/encode.h>

#include "ProxyWithOrigin.h"
#include "support/BoundConnect.h"

namespace {

constexpr const char* kClient = "10.200.0.2";
constexpr const char* kServer = "10.201.0.1";

// The program's namespace: loopback with the client's and the server's
// addresses, and the rule that hands the client's connections to ports (an
// nft port or set) to the proxy's port 8080. Ends the child with 125 when it
// cannot be made.
void TproxyNamespace(const char* ports) {
    LoopbackNamespace(false);
    const std::string setup = std::string("ip addr add ") + kClient + "/32 dev lo && ip addr add " +
                              kServer +
                              "/32 dev lo && nft add table ip vxtest && nft add chain ip vxtest "
                              "pre '{ type filter hook prerouting "
                              "priority mangle; }' && nft add rule ip vxtest pre ip saddr " +
                              kClient + " tcp dport " + ports + " tproxy to :8080 meta mark set 1 accept";
    if (system((setup + " >/dev/null 2>&1").c_str()) != 0) _exit(125);
}

// The local configuration: the client may switch source spoofing off for
// itself (the proxy's connections from the client's address would be
// redirected again here), proxy settings and URL entries beside the one that
// opens the destination, an address of the gateway's own namespace (such
// an address opens only to a rule naming it with its port).
void WriteRedirectedConf(InstallTree& tree, const std::string& proxySettings, const std::string& urls) {
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           std::string("hostname gw.example.test\n<http_proxy>\ntproxy_toggle_admins ") + kClient +
                               "\n" + proxySettings + "</http_proxy>\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n" +
                               urls + "900 allow url http://" + kServer +
                               ":80\n</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
}

// Starts the program in the namespace that setup makes; false when that
// namespace cannot be made (the child ended with 125). A start that fails
// otherwise fails the test.
bool StartRedirected(Child* program, void (*setup)()) {
    Start(program, {"-run"}, "/", false, setup);
    if (program->WaitFor("Service HTTP listening on 0.0.0.0:8080")) return true;
    const int status = program->WaitExit(10);
    program->pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 125) << program->text;
    return false;
}

// The origin that reports each connection, on the server's port 80.
void StartTallyOrigin(Child* origin, pid_t pid) {
    StartInNamespaceOf(origin, pid,
                       {"python3", std::string(VxSourceDir()) + "/tests/peers/tally_origin.py", kServer, "80"});
    ASSERT_TRUE(origin->WaitFor("listening", 30)) << origin->text;
}

// curl from the client's address with args: the HTTP status it got.
std::string CurlStatusFromClient(pid_t pid, std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl",  "-s", "--max-time", "30", "--interface",
                                     kClient, "-o", "/dev/null",  "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(pid, argv).second;
}

// A redirected request that the rules refuse gets its 403 page, and the
// destination never sees a connection; an allowed one on the same
// destination is fetched from it.
TEST(TransparentProgram, RefusedRequestNeverReachesTheDestination) {
    if (system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (nftables) is not installed";
    InstallTree tree;
    WriteRedirectedConf(tree, "", "100 deny url http://" + std::string(kServer) + "/denied\n");
    Child program;
    if (!StartRedirected(&program, [] { TproxyNamespace("80"); })) GTEST_SKIP() << "nftables has no tproxy here";
    Child origin;
    StartTallyOrigin(&origin, program.pid);
    if (HasFatalFailure()) return;
    auto curl = [&](std::vector<std::string> args) { return CurlStatusFromClient(program.pid, std::move(args)); };
    ASSERT_EQ(curl({"-x", "http://127.0.0.1:8080", "http://vigilox.gateway/_tproxy_toggle"}), "200");

    const std::string server = std::string("http://") + kServer;
    EXPECT_EQ(curl({server + "/denied/page"}), "403");
    EXPECT_EQ(curl({server + "/denied/other?x=1"}), "403");
    EXPECT_EQ(curl({server + "/page"}), "200");
    ASSERT_TRUE(origin.WaitFor("connection from")) << origin.text;
    // The allowed request is the destination's only connection (what the
    // origin printed is collected for two more seconds).
    origin.WaitForCount("connection from", 2, 2);
    EXPECT_EQ(origin.Occurrences("connection from"), 1u) << origin.text;

    kill(origin.pid, SIGTERM);
    origin.WaitExit();
    kill(program.pid, SIGTERM);
    const int status = program.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
    const std::string log = FindAndRead(tree.dir.path / "log", "proxy.log");
    EXPECT_NE(log.find("/denied/page"), std::string::npos) << log;
    EXPECT_NE(log.find("tproxy_snat"), std::string::npos) << log;
}

// A redirected request is judged by the destination the client addressed
// as well as by its Host header: a Host that the rules pass does not open a
// destination, or a path on it, that they refuse; a Host the rules refuse is
// refused whatever the destination; a Host naming the destination itself is
// served. Refused requests never reach the destination, and the log names
// the destination beside the Host.
TEST(TransparentProgram, HostHeaderAndDestinationAreBothJudged) {
    if (system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (nftables) is not installed";
    InstallTree tree;
    WriteRedirectedConf(tree, "",
                        "100 deny url http://" + std::string(kServer) +
                            "/secret\n101 deny url http://10.201.0.9\n102 deny url http://10.201.0.3/other\n");
    Child program;
    if (!StartRedirected(&program, [] { TproxyNamespace("80"); })) GTEST_SKIP() << "nftables has no tproxy here";
    Child origin;
    StartTallyOrigin(&origin, program.pid);
    if (HasFatalFailure()) return;
    auto curl = [&](std::vector<std::string> args) { return CurlStatusFromClient(program.pid, std::move(args)); };
    ASSERT_EQ(curl({"-x", "http://127.0.0.1:8080", "http://vigilox.gateway/_tproxy_toggle"}), "200");

    const std::string server = std::string("http://") + kServer;
    struct Row {
        const char* host;
        const char* path;
        const char* status;
    } rows[] = {
        {"10.201.0.3", "/secret", "403"},      // the Host passes, the destination's path is refused
        {"10.201.0.9", "/page", "403"},        // the Host is refused
        {"10.201.0.3", "/other", "403"},       // the Host's path is refused
        {"10.201.0.3:8081", "/secret", "403"}, // another port on the Host
    };
    for (const Row& row : rows)
        EXPECT_EQ(curl({"-H", std::string("Host: ") + row.host, server + row.path}), row.status)
            << row.host << row.path;
    EXPECT_EQ(curl({"-H", std::string("Host: ") + kServer, server + "/page"}), "200");
    ASSERT_TRUE(origin.WaitFor("connection from")) << origin.text;
    origin.WaitForCount("connection from", 2, 2);
    EXPECT_EQ(origin.Occurrences("connection from"), 1u) << origin.text;

    kill(origin.pid, SIGTERM);
    origin.WaitExit();
    kill(program.pid, SIGTERM);
    const int status = program.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
    const std::string log = FindAndRead(tree.dir.path / "log", "proxy.log");
    const size_t at = log.find("http://10.201.0.3/secret");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
    EXPECT_NE(line.find(std::string("transparent destination ") + kServer + ":80 refused"), std::string::npos)
        << line;
}

} // namespace

namespace {

// A connection from the client's address to the server's port; -1 when it
// cannot be made.
int ConnectFromClient(u16 port) { return testsupport::ConnectBound(kClient, kServer, port, 30); }

long TransparentThreadsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 8, "Threads:") == 0) return std::stol(line.substr(8));
    return -1;
}

// Redirected clients that send part of a request header and then nothing
// wait in the listener as explicit ones do: they hold no worker, a new
// client is answered at once, a long head completed after a pause reaches
// the destination whole, and a destination that greets a silent client
// first is still tunnelled. Before, each such connection held a worker
// until the header time-out.
TEST(TransparentProgram, HalfHeadersOfRedirectedClientsHoldNoWorker) {
    if (system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (nftables) is not installed";
    InstallTree tree;
    WriteRedirectedConf(tree, "requestHeader_Timeout 120000\n",
                        "901 allow url tcptunnel://" + std::string(kServer) + ":25\n");
    Child program;
    if (!StartRedirected(&program, [] { TproxyNamespace("'{ 80, 25 }'"); })) GTEST_SKIP() << "nftables has no tproxy here";
    const pid_t pid = program.pid;
    Child origin;
    StartInNamespaceOf(&origin, pid,
                       {"python3", std::string(VxSourceDir()) + "/tests/peers/http_origin.py", "80",
                        tree.dir.path.string(), kServer});
    ASSERT_TRUE(origin.WaitFor("listening", 30)) << origin.text;
    // A destination that greets first and then echoes one line.
    Child greeter;
    StartInNamespaceOf(&greeter, pid,
                       {"python3", "-c",
                        "import socket\ns = socket.create_server(('" + std::string(kServer) +
                            "', 25))\nprint('listening', flush=True)\nc, _ = s.accept()\n"
                            "c.sendall(b'220 ready\\r\\n')\nc.sendall(c.recv(100))\nc.close()\n"});
    ASSERT_TRUE(greeter.WaitFor("listening", 30)) << greeter.text;

    const size_t count = 300;
    std::vector<int> halves;
    std::string answer, greeted, echoed;
    long threads = -1;
    long long ms = -1;
    const std::string half =
        "GET /x HTTP/1.1\r\nHost: " + std::string(kServer) + "\r\nX-Wait: 1\r\n";
    std::string lines;
    for (int i = 0; i < 20; ++i)
        lines += "X-Long-" + std::to_string(i) + ": " + std::string(1900, 'a' + i) + "\r\n";
    const std::string longHead = "POST /echo HTTP/1.1\r\nHost: " + std::string(kServer) +
                                 "\r\nConnection: close\r\nContent-Length: 4\r\n" + lines +
                                 "\r\nbody";
    InNamespaceOf(pid, [&] {
        // The client asks the proxy's port itself once: the toggle switches
        // source spoofing off for it.
        const std::string ask = "GET http://vigilox.gateway/_tproxy_toggle HTTP/1.1\r\nHost: "
                                "vigilox.gateway\r\nConnection: close\r\n\r\n";
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, kClient, &from.sin_addr);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(8080);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        ASSERT_EQ(ReadToEnd(fd).compare(0, 12, "HTTP/1.1 200"), 0);
        close(fd);

        for (size_t i = 0; i < count; ++i) {
            const int half_fd = ConnectFromClient(80);
            if (half_fd < 0) break;
            halves.push_back(half_fd);
            send(half_fd, half.data(), half.size(), MSG_NOSIGNAL);
        }
        // The first bytes of the last ones are read once they are there.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        threads = TransparentThreadsOf(pid);
        const auto started = std::chrono::steady_clock::now();
        const int paused = ConnectFromClient(80);
        ASSERT_GE(paused, 0);
        ASSERT_EQ(send(paused, longHead.data(), 20000, MSG_NOSIGNAL), 20000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(send(paused, longHead.data() + 20000, longHead.size() - 20000, MSG_NOSIGNAL),
                  static_cast<ssize_t>(longHead.size() - 20000));
        answer = ReadToEnd(paused);
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - started)
                 .count();
        close(paused);

        const int silent = ConnectFromClient(25);
        ASSERT_GE(silent, 0);
        greeted = ReadUntilText(silent, "ready\r\n", 30);
        send(silent, "EHLO x\r\n", 8, MSG_NOSIGNAL);
        echoed = ReadUntilText(silent, "EHLO x\r\n", 30);
        close(silent);
    });
    ASSERT_EQ(halves.size(), count);
    EXPECT_LT(threads, 100) << "redirected half headers hold workers";
    EXPECT_LT(ms, 5000) << "a new redirected client waited behind half headers";
    EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer.substr(0, 300);
    for (size_t line = 0; line < lines.size(); line = lines.find("\r\n", line) + 2) {
        const std::string one = lines.substr(line, lines.find("\r\n", line) + 2 - line);
        EXPECT_NE(answer.find(one), std::string::npos)
            << "a header line did not reach the destination whole";
    }
    EXPECT_EQ(answer.substr(answer.size() - 4), "body");
    EXPECT_EQ(greeted, "220 ready\r\n");
    EXPECT_EQ(echoed, "EHLO x\r\n");
    for (const int fd : halves)
        close(fd);

    kill(greeter.pid, SIGTERM);
    greeter.WaitExit();
    kill(origin.pid, SIGTERM);
    origin.WaitExit();
    kill(program.pid, SIGTERM);
    const int status = program.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
}

}  // namespace

namespace {

// Listeners on other ports of the gateway's own address kServer: 41000
// and 41002 only report their connections (41002 greets first), 41001
// echoes one piece.
void StartOwnAddressListeners(Child* listeners, pid_t pid) {
    StartInNamespaceOf(listeners, pid,
                       {"python3", "-c",
                        "import socket, threading\n"
                        "def serve(port):\n"
                        "    s = socket.create_server(('" + std::string(kServer) + "', port))\n"
                        "    while True:\n"
                        "        c, _ = s.accept()\n"
                        "        print('connection on', port, flush=True)\n"
                        "        if port == 41002: c.sendall(b'220 ready\\r\\n')\n"
                        "        if port == 41001: c.sendall(c.recv(100))\n"
                        "        c.close()\n"
                        "for p in (41000, 41001, 41002): threading.Thread(target=serve, args=(p,), daemon=True).start()\n"
                        "print('listening', flush=True)\n"
                        "threading.Event().wait()\n"});
    ASSERT_TRUE(listeners->WaitFor("listening", 30)) << listeners->text;
}

// A redirected client picks its destination: another port of the gateway's
// own address opens only to a rule that names that address with its port.
// A rule naming the address without a port lets the tunnel, the silent
// client waiting for a greeting and an HTTP request whose Host names
// another target through to nothing there; the literal rule with the port
// still tunnels. The refusals are in the proxy log with their reason.
TEST(TransparentProgram, DestinationOnTheGatewayOpensOnlyToItsLiteralRule) {
    if (system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (nftables) is not installed";
    InstallTree tree;
    const std::string server = kServer;
    WriteRedirectedConf(tree, "protoDetect_Timeout 3000\n",
                        "910 allow url tcptunnel://" + server + ":41001\n911 allow url tcptunnel://" + server +
                            "\n912 allow url http://" + server + "\n913 allow url http://10.201.0.3\n");
    Child program;
    if (!StartRedirected(&program, [] { TproxyNamespace("'{ 80, 41000, 41001, 41002 }'"); }))
        GTEST_SKIP() << "nftables has no tproxy here";
    Child listeners;
    StartOwnAddressListeners(&listeners, program.pid);
    if (HasFatalFailure()) return;
    ASSERT_EQ(CurlStatusFromClient(program.pid, {"-x", "http://127.0.0.1:8080", "http://vigilox.gateway/_tproxy_toggle"}),
              "200");
    std::string tunnelled, named, greeted, answer;
    InNamespaceOf(program.pid, [&] {
        auto exchange = [](u16 port, const std::string& send) {
            const int fd = ConnectFromClient(port);
            if (fd < 0) return std::string("<no connection>");
            timeval tv = {30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (!send.empty()) ::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
            std::string got = ReadToEnd(fd);
            close(fd);
            return got;
        };
        tunnelled = exchange(41000, "HELLO\r\n");
        greeted = exchange(41002, "");
        answer = exchange(41000, "GET /x HTTP/1.1\r\nHost: 10.201.0.3\r\nConnection: close\r\n\r\n");
        named = exchange(41001, "HELLO\r\n");
    });
    EXPECT_EQ(tunnelled, "");
    EXPECT_EQ(greeted, "");
    EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 403"), 0) << answer.substr(0, 300);
    EXPECT_EQ(named, "HELLO\r\n");
    // The literal rule's tunnel is the only connection the listeners saw.
    ASSERT_TRUE(listeners.WaitFor("connection on 41001")) << listeners.text;
    listeners.WaitForCount("connection on", 2, 2);
    EXPECT_EQ(listeners.Occurrences("connection on"), 1u) << listeners.text;

    kill(listeners.pid, SIGTERM);
    listeners.WaitExit();
    kill(program.pid, SIGTERM);
    const int status = program.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
    const std::string log = FindAndRead(tree.dir.path / "log", "proxy.log");
    EXPECT_NE(log.find("refused transparent destination " + server + ":41000: Connecting to the gateway's own"),
              std::string::npos)
        << log;
}

}  // namespace

namespace {

// The statuses of the answers in a raw exchange, in order.
std::vector<int> Statuses(const std::string& answers) {
    std::vector<int> out;
    // Each answer's status line starts a line (the bodies here end in one).
    const std::string text = "\n" + answers;
    for (size_t at = text.find("\nHTTP/1."); at != std::string::npos; at = text.find("\nHTTP/1.", at + 1))
        out.push_back(atoi(text.c_str() + at + 10));
    return out;
}

// The other ways a redirected request can name a target beside the
// destination: the refused host 10.201.0.9 spelled in hex, in decimal, with
// a trailing dot, as an absolute-form request target over a Host naming the
// destination, in a second request on a connection whose first was served,
// and a second Host line. Each is refused and never reaches the
// destination; a request without Host (HTTP/1.0) goes to the destination
// addressed.
TEST(TransparentProgram, OtherSpellingsOfAnotherTarget) {
    if (system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (nftables) is not installed";
    InstallTree tree;
    WriteRedirectedConf(tree, "", "101 deny url http://10.201.0.9\n");
    Child program;
    if (!StartRedirected(&program, [] { TproxyNamespace("80"); })) GTEST_SKIP() << "nftables has no tproxy here";
    Child origin;
    StartTallyOrigin(&origin, program.pid);
    if (HasFatalFailure()) return;
    ASSERT_EQ(CurlStatusFromClient(program.pid, {"-x", "http://127.0.0.1:8080", "http://vigilox.gateway/_tproxy_toggle"}),
              "200");
    const std::string server = kServer;
    const std::string end = "Connection: close\r\n\r\n";
    struct Row {
        const char* what;
        std::string exchange;
        std::vector<int> statuses;
    } rows[] = {
        {"hex", "GET /refused HTTP/1.1\r\nHost: 0x0ac90009\r\n" + end, {403}},
        {"decimal", "GET /refused HTTP/1.1\r\nHost: 180944905\r\n" + end, {403}},
        {"trailing dot", "GET /refused HTTP/1.1\r\nHost: 10.201.0.9.\r\n" + end, {403}},
        {"absolute form", "GET http://10.201.0.9/refused HTTP/1.1\r\nHost: " + server + "\r\n" + end, {403}},
        {"second request", "GET /page HTTP/1.1\r\nHost: " + server + "\r\n\r\nGET /refused HTTP/1.1\r\nHost: 10.201.0.9\r\n" + end,
         {200, 403}},
        {"two Host lines", "GET /refused HTTP/1.1\r\nHost: " + server + "\r\nHost: 10.201.0.9\r\n" + end, {400}},
        {"HTTP/1.0 without Host", "GET /page HTTP/1.0\r\n\r\n", {200}},
    };
    for (const Row& row : rows) {
        std::string answers;
        InNamespaceOf(program.pid, [&] {
            const int fd = ConnectFromClient(80);
            ASSERT_GE(fd, 0);
            timeval tv = {30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ASSERT_EQ(send(fd, row.exchange.data(), row.exchange.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(row.exchange.size()));
            answers = ReadToEnd(fd);
            close(fd);
        });
        EXPECT_EQ(Statuses(answers), row.statuses) << row.what << "\n" << answers.substr(0, 400);
    }
    // The two served requests are all the destination saw.
    ASSERT_TRUE(origin.WaitForCount("request GET /page", 2)) << origin.text;
    origin.WaitForCount("/refused", 1, 2);
    EXPECT_EQ(origin.Occurrences("/refused"), 0u) << origin.text;

    kill(origin.pid, SIGTERM);
    origin.WaitExit();
    kill(program.pid, SIGTERM);
    const int status = program.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
}

// Coded bodies through the redirection as through the explicit proxy: EICAR
// deflate-coded (zlib-wrapped and raw), br and gzip+deflate is refused; the
// clean twins arrive as sent and decode in curl --compressed byte for byte.
TEST(TransparentProgram, CodedBodiesAreScannedAsTheClientDecodesThem) {
    if (system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (nftables) is not installed";
    InstallTree tree;
    WriteRedirectedConf(tree, "", "");
    const fs::path files = tree.dir.path / "coded";
    fs::create_directories(files);
    std::string clean;
    for (int i = 0; i < 200; i++) clean += "line " + std::to_string(i) + " of a clean page\n";
    struct Row {
        const char* name;
        const char* codings;  // Content-Encoding ("+" for ", ")
        const char* python;   // how python3 codes data; null: br
    } rows[] = {
        {"zlib", "deflate", "zlib.compress(data)"},
        {"raw", "deflate", "(lambda c: c.compress(data) + c.flush())(zlib.compressobj(9, zlib.DEFLATED, -15))"},
        {"br", "br", nullptr},
        {"gzipdeflate", "gzip+deflate", "zlib.compress(gzip.compress(data))"},
    };
    for (const Row& row : rows) {
        for (const auto& [kind, plain] : {std::pair<std::string, std::string>{"eicar", kEicar}, {"clean", clean}}) {
            const fs::path path = files / (std::string(row.name) + "-" + kind);
            if (row.python == nullptr) {
                size_t size = BrotliEncoderMaxCompressedSize(plain.size());
                std::string out(size, '\0');
                ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                                  plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                                  reinterpret_cast<uint8_t*>(out.data())));
                out.resize(size);
                InstallTree::WriteText(path, out);
            } else {
                InstallTree::WriteText(path, plain);
                const std::string code = std::string("import sys, zlib, gzip\ndata = open(sys.argv[1], 'rb').read()\n"
                                                     "open(sys.argv[1], 'wb').write(") + row.python + ")";
                ASSERT_EQ(system(("python3 -c \"" + code + "\" '" + path.string() + "'").c_str()), 0) << row.name;
            }
        }
    }
    Child program;
    if (!StartRedirected(&program, [] { TproxyNamespace("80"); })) GTEST_SKIP() << "nftables has no tproxy here";
    Child origin;
    StartInNamespaceOf(&origin, program.pid,
                       {"python3", std::string(VxSourceDir()) + "/tests/peers/http_origin.py", "80", files.string(),
                        kServer});
    ASSERT_TRUE(origin.WaitFor("listening", 30)) << origin.text;
    ASSERT_EQ(CurlStatusFromClient(program.pid, {"-x", "http://127.0.0.1:8080", "http://vigilox.gateway/_tproxy_toggle"}),
              "200");

    const fs::path got = tree.dir.path / "got";
    auto fetch = [&](const std::string& url, bool decode) {
        fs::remove(got);
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "30", "--interface", kClient, "-o", got.string()};
        if (decode) argv.push_back("--compressed");
        argv.push_back(url);
        return RunIn(program.pid, argv).first;
    };
    for (const Row& row : rows) {
        const std::string base = std::string("http://") + kServer + "/coded/" + row.codings + "/" + row.name;
        const int bad = fetch(base + "-eicar", true);
        const std::string page = ReadFile(got);
        // The infected page, or a transfer cut before its end.
        EXPECT_TRUE(page.find("EICAR-Test-File") != std::string::npos || bad != 0)
            << row.name << ": curl " << bad << "\n" << page.substr(0, 300);
        EXPECT_EQ(page.find(kEicar), std::string::npos) << row.name;

        EXPECT_EQ(fetch(base + "-clean", true), 0) << row.name;
        EXPECT_TRUE(ReadFile(got) == clean) << row.name << ": " << ReadFile(got).size() << " bytes";
        EXPECT_EQ(fetch(base + "-clean", false), 0) << row.name;
        EXPECT_EQ(Sha256(got), Sha256(files / (std::string(row.name) + "-clean"))) << row.name;
    }

    kill(origin.pid, SIGTERM);
    origin.WaitExit();
    kill(program.pid, SIGTERM);
    const int status = program.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
}

}  // namespace
