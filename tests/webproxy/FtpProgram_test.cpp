// ftp:// URLs through the shipped program's HTTP proxy: the program runs in a
// network namespace of its own with a pyftpdlib server beside it
// (tests/net/ftp_test_server.py); curl asks the proxy for a directory, a file
// and a file behind a password, and gets the HTML listing, the file's bytes
// and the login answer. A server that resets a download's data connection
// and then reports the transfer complete (tests/peers/cut_ftp_server.py)
// gets its cut file, a listing cut the same way and a file whose data
// connection goes silent to no client as a whole one.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "ProgramFiles.h"
#include "support/ServiceProgram.h"

namespace {

void Stop(Child* c) {
    if (c->pid <= 0) return;
    kill(c->pid, SIGTERM);
    c->WaitExit();
}

// The program and the FTP server, both in the program's namespace.
struct ProxyWithFtp {
    static constexpr int kServerPort = 2121;
    InstallTree tree;
    Child program;
    Child ftp;
    fs::path root;
    int ftpPort = 0;

    // more: further local configuration.
    explicit ProxyWithFtp(const std::string& more = "") {
        root = tree.dir.path / "ftproot";
        fs::create_directories(root / "dir" / "sub");
        InstallTree::WriteText(root / "dir" / "hello.txt", "hello through the proxy\n");
        InstallTree::WriteText(root / "dir" / "b&<c>.txt", "escaped name\n");
        // The debug logs on: the gateway's and the FTP client's lines are
        // where a password would show.
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                               "hostname gw.example.test\n<log>\n<log_debug>\nenable yes\n</log_debug>\n</log>\n"
                               // The server is on loopback: a rule names it,
                               // address and port.
                               "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n000 allow url ftp://127.0.0.1:" +
                                   std::to_string(kServerPort) + "\n"
                               "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n" +
                                   more);
    }
    void Start() {
        StartWith({VxPython(), std::string(VxSourceDir()) + "/tests/net/ftp_test_server.py", root.string(), "bob",
                   "B0b-pass"});
    }
    // The program, and server (a command that prints "PORT <n>") beside it.
    void StartWith(const std::vector<std::string>& server) {
        ::Start(&program, {"-run"}, "/", false, [] { LoopbackNamespace(false); });
        ASSERT_TRUE(program.WaitFor("Service HTTP listening on 0.0.0.0:8080")) << program.text;
        // The namespace is the program's own: a fixed port is free there.
        std::vector<std::string> argv = {"env", "VX_FTP_TEST_PORT=" + std::to_string(kServerPort)};
        argv.insert(argv.end(), server.begin(), server.end());
        StartInNamespaceOf(&ftp, program.pid, argv);
        ASSERT_TRUE(ftp.WaitFor("PORT ", 30) && ftp.WaitFor("\n", 30)) << ftp.text;
        ftpPort = atoi(ftp.text.c_str() + ftp.text.find("PORT ") + 5);
        ASSERT_GT(ftpPort, 0) << ftp.text;
        // The server answers in the program's namespace, where curl asks.
        InNamespaceOf(program.pid, [&] {
            const int fd = ConnectLoopback(static_cast<u16>(ftpPort));
            EXPECT_GE(fd, 0);
            if (fd >= 0) close(fd);
        });
    }
    // With the scripted server that cuts transfers (files of size bytes).
    void StartCutServer(size_t size) {
        StartWith({VxPython(), std::string(VxSourceDir()) + "/tests/peers/cut_ftp_server.py", std::to_string(size)});
    }
    // curl through the proxy in the namespace: its output (head and body).
    std::string Curl(const std::string& url) {
        Child curl;
        StartInNamespaceOf(&curl, program.pid,
                           {"/usr/bin/curl", "-s", "-i", "--max-time", "30", "-x", "127.0.0.1:8080", url});
        curl.WaitExit();
        return curl.text;
    }
    std::string Url(const std::string& path, const std::string& login = "") const {
        return "ftp://" + login + "127.0.0.1:" + std::to_string(ftpPort) + path;
    }
    ~ProxyWithFtp() {
        Stop(&ftp);
        Stop(&program);
    }
};

TEST(FtpProgram, DirectoryListingFileAndLoginThroughTheHttpProxy) {
    struct stat st;
    if (stat("/usr/bin/curl", &st) != 0) GTEST_SKIP() << "curl is not installed";
    ProxyWithFtp proxy;
    proxy.Start();
    if (HasFatalFailure()) return;

    const std::string listing = proxy.Curl(proxy.Url("/dir/"));
    EXPECT_EQ(listing.substr(0, listing.find("\r\n")).find(" 200 "), 8u) << listing;
    EXPECT_NE(listing.find("Content-Type: text/html"), std::string::npos) << listing;
    EXPECT_NE(listing.find("hello.txt"), std::string::npos) << listing;
    // Entries link to their own ftp:// URLs.
    EXPECT_NE(listing.find("\"" + proxy.Url("/dir/hello.txt") + "\""), std::string::npos) << listing;
    EXPECT_NE(listing.find("sub"), std::string::npos) << listing;
    // Names are HTML text: no raw markup from the server's listing.
    EXPECT_EQ(listing.find("b&<c>.txt"), std::string::npos) << listing;

    const std::string file = proxy.Curl(proxy.Url("/dir/hello.txt"));
    EXPECT_EQ(file.substr(0, file.find("\r\n")).find(" 200 "), 8u) << file;
    EXPECT_NE(file.find("\r\n\r\nhello through the proxy\n"), std::string::npos) << file;
    // The URL's transfer type is no part of the file's name.
    for (const char* type : {";type=i", ";TYPE=A"}) {
        const std::string typed = proxy.Curl(proxy.Url(std::string("/dir/hello.txt") + type));
        EXPECT_EQ(typed.substr(0, typed.find("\r\n")).find(" 200 "), 8u) << type << "\n" << typed;
        EXPECT_NE(typed.find("\r\n\r\nhello through the proxy\n"), std::string::npos) << type << "\n" << typed;
    }

    // Files behind links: the listing gives the link's size, not the
    // file's, and must not frame the transfer (before, the shorter file was
    // cut after its 24 bytes, the longer one ended as a cut at 7).
    {
        const std::string big(100000, 'b');
        InstallTree::WriteText(proxy.root / "dir" / "big.bin", big);
        fs::create_symlink("hello.txt", proxy.root / "dir" / "link-to-a-file-with-a-long-name.txt");
        fs::create_symlink("big.bin", proxy.root / "dir" / "biglink");
        const std::string shorter = proxy.Curl(proxy.Url("/dir/link-to-a-file-with-a-long-name.txt"));
        EXPECT_EQ(shorter.substr(0, shorter.find("\r\n")).find(" 200 "), 8u) << shorter;
        EXPECT_EQ(shorter.substr(shorter.find("\r\n\r\n") + 4), "hello through the proxy\n") << shorter;
        const std::string longer = proxy.Curl(proxy.Url("/dir/biglink"));
        EXPECT_EQ(longer.substr(0, longer.find("\r\n")).find(" 200 "), 8u) << longer.substr(0, 300);
        EXPECT_TRUE(longer.size() > big.size() && longer.substr(longer.size() - big.size()) == big)
            << longer.substr(0, 300);
    }

    // A refused login is the proxy's login answer, not an error page.
    const std::string refused = proxy.Curl(proxy.Url("/dir/", "bob:wrong@"));
    EXPECT_NE(refused.find("FTP-Server-Authentication required"), std::string::npos) << refused;
    const std::string allowed = proxy.Curl(proxy.Url("/dir/hello.txt", "bob:B0b-pass@"));
    EXPECT_NE(allowed.find("\r\n\r\nhello through the proxy\n"), std::string::npos) << allowed;

    // A file the server does not have: the error page, and a log line that
    // tells the server's refusal instead of "OK" and a complete exchange.
    const std::string missing = proxy.Curl(proxy.Url("/dir/nonexistent"));
    EXPECT_EQ(missing.substr(0, missing.find("\r\n")).find(" 502 "), 8u) << missing;

    // The password of the URL reaches no log line of the program. The
    // request's access line is written once its answer has gone out, so
    // the client can have it first: the logs are read until it is there.
    const std::string request = "\"GET " + proxy.Url("/dir/nonexistent") + " HTTP/1.1\"";
    auto readLogs = [&] {
        std::string all;
        for (const auto& entry : fs::recursive_directory_iterator(proxy.tree.dir.path)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    };
    std::string logs = readLogs();
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         logs.find(request) == std::string::npos && std::chrono::steady_clock::now() < deadline;
         logs = readLogs())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(logs.find("B0b-pass"), std::string::npos);
    EXPECT_NE(logs.find(">> 'PASS ****'"), std::string::npos);
    const size_t at = logs.find(request);
    ASSERT_NE(at, std::string::npos) << logs;
    const std::string line = logs.substr(at, logs.find('\n', at) - at);
    EXPECT_EQ(line.find("\"OK\""), std::string::npos) << line;
    EXPECT_EQ(line.find("complete"), std::string::npos) << line;
    EXPECT_NE(line.find("no such file"), std::string::npos) << line;
    EXPECT_NE(line.find("server_aborted"), std::string::npos) << line;
    if (HasFailure()) ADD_FAILURE() << "program logs:\n" << logs << "\nFTP server:\n" << proxy.ftp.text;
}

// The server's file: lines of text, as cut_ftp_server.py makes them.
std::string CutServerBody(size_t size) {
    const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstu\n";
    std::string text;
    while (text.size() < size) text += line;
    return text.substr(0, size);
}

// What curl did: its exit status (-1: it did not finish), the bytes it
// wrote and what it said.
struct Download {
    int status = -1;
    std::string body;
    std::string said;
};

// curl through the proxy (HTTP version option given) for url into out.
Download CurlDownload(ProxyWithFtp& proxy, const char* version, const std::string& url,
                                         const fs::path& out) {
    fs::remove(out);
    Child curl;
    StartInNamespaceOf(&curl, proxy.program.pid,
                       {"/usr/bin/curl", "-s", "-S", version, "--max-time", "60", "-x", "127.0.0.1:8080", "-o",
                        out.string(), url});
    const int status = curl.WaitExit(90);
    std::ifstream in(out, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {status == -1 ? -1 : WEXITSTATUS(status), body, curl.text};
}

// curl through the proxy for each (HTTP version option, url), atOnce of them
// at a time, each into a file of its own (out with its index appended): the
// pauses and time-outs of the ones that go together overlap.
std::vector<Download> CurlDownloads(ProxyWithFtp& proxy, const std::vector<std::pair<const char*, std::string>>& asks,
                                    const fs::path& out, size_t atOnce) {
    std::vector<Download> downloads(asks.size());
    for (size_t first = 0; first < asks.size(); first += atOnce) {
        std::vector<std::thread> clients;
        for (size_t i = first; i < std::min(first + atOnce, asks.size()); ++i)
            clients.emplace_back([&, i] {
                downloads[i] = CurlDownload(proxy, asks[i].first, asks[i].second, out.string() + std::to_string(i));
            });
        for (std::thread& client : clients) client.join();
    }
    return downloads;
}

// The access log once it has count lines of ftp:// requests (they may
// follow the answers' ends), and its lines for one request.
std::string FtpRequestLog(ProxyWithFtp& proxy, size_t count) {
    std::string log;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        log = webproxytest::FindAndRead(proxy.tree.dir.path / "log", "proxy.log");
        size_t requests = 0;
        for (size_t at = log.find("\"GET ftp://"); at != std::string::npos; at = log.find("\"GET ftp://", at + 1))
            ++requests;
        if (requests >= count) break;
    }
    return log;
}
// Both log lines of url (one per HTTP version) say it was cut, or complete.
void ExpectLogged(const std::string& log, const std::string& url, bool cut) {
    const std::string request = "\"GET " + url + " HTTP/1.";
    size_t lines = 0;
    for (size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) {
        const size_t begin = log.rfind('\n', at) + 1;
        const std::string line = log.substr(begin, log.find('\n', at) - begin);
        ++lines;
        if (cut) {
            EXPECT_NE(line.find("server_early_eof"), std::string::npos) << line;
            EXPECT_EQ(line.find("complete"), std::string::npos) << line;
        } else {
            EXPECT_NE(line.find("complete"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(lines, 2u) << url << "\n" << log;
}

TEST(FtpProgram, ADataConnectionResetIsACutWhateverTheServerRepliesAfterIt) {
    struct stat st;
    if (stat("/usr/bin/curl", &st) != 0) GTEST_SKIP() << "curl is not installed";
    constexpr size_t kSize = 256 * 1024;
    ProxyWithFtp proxy;
    proxy.StartCutServer(kSize);
    if (HasFatalFailure()) return;
    const std::string expected = CutServerBody(kSize);
    const fs::path out = proxy.tree.dir.path / "download";

    // The server lists no file and names no length: the proxy cannot know
    // the size and answers without Content-Length, chunked to HTTP/1.1 and
    // delimited by the close to HTTP/1.0.
    struct Row {
        const char* file;
        const char* version;
        bool whole;
    };
    const Row rows[] = {
        {"/whole.txt", "--http1.1", true},
        {"/whole.txt", "--http1.0", true},
        {"/cut.txt", "--http1.1", false},
        {"/cut.txt", "--http1.0", false},
        // An orderly close followed by a failure reply, and one short of
        // the length the server named, are cuts too.
        {"/fin426.txt", "--http1.1", false},
        {"/fin426.txt", "--http1.0", false},
        {"/short.txt", "--http1.1", false},
        {"/short.txt", "--http1.0", false},
        // The length known from the server's SIZE answer alone: short of
        // it is a cut, the whole file is not.
        {"/sizeonly.txt", "--http1.1", false},
        {"/sizeonly.txt", "--http1.0", false},
        {"/sizewhole.txt", "--http1.1", true},
        {"/sizewhole.txt", "--http1.0", true},
        // More than SIZE said: the answer framed by SIZE's length must not
        // reach its end (before, curl got all of it and took it whole).
        {"/sizelong.txt", "--http1.1", false},
        {"/sizelong.txt", "--http1.0", false},
        // Every byte SIZE said, a pause, then more: as much an overrun as
        // without the pause (before, the proxy ended the transfer at the
        // length and gave it as whole). The same pause followed by the
        // close is a whole file.
        {"/sizepause.txt", "--http1.1", false},
        {"/sizepause.txt", "--http1.0", false},
        {"/sizelate.txt", "--http1.1", true},
        {"/sizelate.txt", "--http1.0", true},
    };
    // The two HTTP versions of a file go together: the server's pauses
    // overlap.
    std::vector<std::pair<const char*, std::string>> asks;
    for (const Row& row : rows) asks.emplace_back(row.version, proxy.Url(row.file));
    const std::vector<Download> downloads = CurlDownloads(proxy, asks, out, 2);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::string(row.file) + " " + row.version);
        const auto& [status, body, said] = downloads[i];
        ASSERT_NE(status, -1) << "curl did not finish";
        if (row.whole) {
            EXPECT_EQ(status, 0) << said;
            EXPECT_EQ(body.size(), expected.size());
            EXPECT_TRUE(body == expected);
        } else {
            // curl tells a transfer that did not end whole (18 partial file,
            // 56 receive failure); the bytes it got are fewer than the file's.
            EXPECT_NE(status, 0) << said;
            EXPECT_LT(body.size(), expected.size());
        }
    }

    // The log says which came whole and which were cut.
    const std::string log = FtpRequestLog(proxy, std::size(rows));
    ExpectLogged(log, proxy.Url("/whole.txt"), false);
    ExpectLogged(log, proxy.Url("/cut.txt"), true);
    ExpectLogged(log, proxy.Url("/fin426.txt"), true);
    ExpectLogged(log, proxy.Url("/short.txt"), true);
    ExpectLogged(log, proxy.Url("/sizeonly.txt"), true);
    ExpectLogged(log, proxy.Url("/sizewhole.txt"), false);
    ExpectLogged(log, proxy.Url("/sizelong.txt"), true);
    ExpectLogged(log, proxy.Url("/sizepause.txt"), true);
    ExpectLogged(log, proxy.Url("/sizelate.txt"), false);
}

// A listing whose data connection the server resets midway, and a
// download whose data connection goes silent (the server neither sends nor
// closes it): neither reaches the client as a whole answer, curl fails (by
// the proxy's doing, not its own time limit), and the log says the server
// cut it. The silent one ends at the data time-out, which frees its worker.
TEST(FtpProgram, ACutListingAndASilentDataConnectionAreCuts) {
    struct stat st;
    if (stat("/usr/bin/curl", &st) != 0) GTEST_SKIP() << "curl is not installed";
    constexpr size_t kSize = 256 * 1024;
    ProxyWithFtp proxy("<FTP_PROXY>\nserverResponse_Timeout 3000\n</FTP_PROXY>\n");
    proxy.StartCutServer(kSize);
    if (HasFatalFailure()) return;
    const fs::path out = proxy.tree.dir.path / "download";
    struct Row {
        const char* path;
        const char* version;
        bool whole;
    };
    const Row rows[] = {
        {"/longlist/", "--http1.1", true},  {"/longlist/", "--http1.0", true}, {"/cutlist/", "--http1.1", false},
        {"/cutlist/", "--http1.0", false}, {"/silent.txt", "--http1.1", false}, {"/silent.txt", "--http1.0", false},
        // Every byte SIZE named, then a data connection that neither
        // closes nor is followed by a reply: before, the time-out gave it
        // as whole.
        {"/sizesilent.txt", "--http1.1", false}, {"/sizesilent.txt", "--http1.0", false},
    };
    // All at once: the silent ones' time-outs overlap.
    std::vector<std::pair<const char*, std::string>> asks;
    for (const Row& row : rows) asks.emplace_back(row.version, proxy.Url(row.path));
    const std::vector<Download> downloads = CurlDownloads(proxy, asks, out, asks.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::string(row.path) + " " + row.version);
        const auto& [status, body, said] = downloads[i];
        ASSERT_NE(status, -1) << "curl did not finish";
        if (row.whole) {
            EXPECT_EQ(status, 0) << said;
            EXPECT_NE(body.find("file1999.txt"), std::string::npos) << body.substr(0, 300);
            continue;
        }
        EXPECT_NE(status, 0) << said;
        // 28: curl's own time limit; the proxy must end the transfer first.
        EXPECT_NE(status, 28) << said;
        EXPECT_EQ(body.find("file1999.txt"), std::string::npos);
        EXPECT_LT(body.size(), kSize);
    }

    const std::string log = FtpRequestLog(proxy, std::size(rows));
    ExpectLogged(log, proxy.Url("/longlist/"), false);
    ExpectLogged(log, proxy.Url("/cutlist/"), true);
    ExpectLogged(log, proxy.Url("/silent.txt"), true);
    ExpectLogged(log, proxy.Url("/sizesilent.txt"), true);
}

// The FTP proxy (2100) in front of the same server: a data connection
// that ends in a reset, in an orderly close short of the length the server
// named, or with a failure reply reaches the client as a failure reply,
// never as "226 Transfer complete.", and the access log says the server cut
// it; whole files still end in 226 and are logged complete.
TEST(FtpProgram, CutTransfersThroughTheFtpProxyEndAsFailures) {
    struct stat st;
    if (stat("/usr/bin/curl", &st) != 0) GTEST_SKIP() << "curl is not installed";
    constexpr size_t kSize = 200000;
    ProxyWithFtp proxy;
    proxy.StartCutServer(kSize);
    if (HasFatalFailure()) return;
    const fs::path out = proxy.tree.dir.path / "download";
    // USER anonymous@127.0.0.1:port, written into the URL's user part.
    const std::string url =
        "ftp://anonymous%40127.0.0.1%3A" + std::to_string(proxy.ftpPort) + ":x@127.0.0.1:2100/";
    struct Row {
        const char* file;
        size_t size;
        bool whole;
        // curl reads the final reply; it does not after a short transfer
        // of a size it learnt from SIZE itself (curl: 18).
        bool replyRead = true;
    };
    const Row rows[] = {
        {"whole.txt", kSize, true}, {"small.txt", 2000, true},     {"cut.txt", kSize, false},
        {"cut426.txt", kSize, false}, {"fin426.txt", kSize, false}, {"short.txt", 2000, false},
        {"smallcut.txt", 2000, false}, {"sizeonly.txt", kSize, false, false}, {"sizewhole.txt", kSize, true},
        // SIZE's length, a pause, then more (an overrun) or the close.
        {"sizepause.txt", kSize, false, false}, {"sizelate.txt", kSize, true},
        // SIZE's length, then the server closes the control connection
        // with no reply: before, "500 Network-Error" (when the proxy saw
        // the close before the file) and a log line that named no server.
        {"sizedrop.txt", kSize, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        fs::remove(out);
        Child curl;
        StartInNamespaceOf(&curl, proxy.program.pid,
                           {"/usr/bin/curl", "-s", "-S", "-v", "--max-time", "60", "-o", out.string(), url + row.file});
        const int status = curl.WaitExit(90);
        ASSERT_NE(status, -1) << "curl did not finish";
        std::ifstream in(out, std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (row.whole) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << curl.text;
            EXPECT_TRUE(body == CutServerBody(row.size)) << body.size();
            EXPECT_NE(curl.text.find("226 Transfer complete."), std::string::npos) << curl.text;
        } else {
            EXPECT_NE(WEXITSTATUS(status), 0) << curl.text;
            EXPECT_EQ(curl.text.find("226 Transfer complete."), std::string::npos) << curl.text;
            if (row.replyRead) {
                EXPECT_NE(curl.text.find("< 426 Transfer aborted"), std::string::npos) << curl.text;
            }
        }
    }
    Stop(&proxy.program);
    const std::string log = webproxytest::FindAndRead(proxy.tree.dir.path / "log", "proxy.log");
    for (const Row& row : rows) {
        const std::string request = std::string("\"RETR /") + row.file + "\"";
        const size_t at = log.find(request);
        ASSERT_NE(at, std::string::npos) << row.file << "\n" << log;
        const size_t begin = log.rfind('\n', at) + 1;
        const std::string line = log.substr(begin, log.find('\n', at) - begin);
        if (row.whole) {
            EXPECT_NE(line.find("complete"), std::string::npos) << line;
        } else {
            EXPECT_NE(line.find("server_aborted"), std::string::npos) << line;
            EXPECT_NE(line.find("\"426 Transfer aborted"), std::string::npos) << line;
            EXPECT_EQ(line.find("complete"), std::string::npos) << line;
        }
    }
}

// A listing before the downloads switches the FTP proxy's session to the
// command-template road; a file's length from SIZE still frames them there:
// a server that sends more than SIZE said (sizelong.txt) or less
// (sizeonly.txt) ends in 426, whole files in 226. Before, after a LIST the
// proxy stopped at the length SIZE named and answered "226 Transfer
// complete." for 163,840 of the 200,000 bytes the server sent.
TEST(FtpProgram, AfterAListingSizeStillFramesTheFtpProxysDownloads) {
    constexpr size_t kSize = 200000;
    ProxyWithFtp proxy;
    proxy.StartCutServer(kSize);
    if (HasFatalFailure()) return;
    const std::string script =
        "import ftplib, sys\n"
        "ftp = ftplib.FTP()\n"
        "ftp.connect('127.0.0.1', 2100, timeout=60)\n"
        "ftp.login('anonymous@127.0.0.1:" + std::to_string(proxy.ftpPort) + "', 'x')\n"
        "lines = []\n"
        "print('LIST', ftp.retrlines('LIST', lines.append))\n"
        "for name in sys.argv[1:]:\n"
        "    data = bytearray()\n"
        "    try:\n"
        "        print(name, ftp.retrbinary('RETR ' + name, data.extend), len(data))\n"
        "    except ftplib.all_errors as e:\n"
        "        print(name, 'ERR', str(e).strip())\n";
    Child client;
    StartInNamespaceOf(&client, proxy.program.pid,
                       {VxPython(), "-c", script, "sizelong.txt", "sizewhole.txt", "sizeonly.txt", "whole.txt"});
    ASSERT_NE(client.WaitExit(120), -1) << client.text;
    const std::string whole = std::to_string(kSize);
    EXPECT_NE(client.text.find("LIST 226 Transfer complete."), std::string::npos) << client.text;
    EXPECT_NE(client.text.find("sizelong.txt ERR 426 Transfer aborted."), std::string::npos) << client.text;
    EXPECT_NE(client.text.find("sizeonly.txt ERR 426 Transfer aborted."), std::string::npos) << client.text;
    EXPECT_NE(client.text.find("sizewhole.txt 226 Transfer complete. " + whole), std::string::npos) << client.text;
    EXPECT_NE(client.text.find("\nwhole.txt 226 Transfer complete. " + whole), std::string::npos) << client.text;
}

}  // namespace
