// The shipped service program forwarding through its download pipeline, in
// a network namespace of its own with a python origin server
// (tests/peers/http_origin.py) beside it, driven by curl and by raw sockets:
// clean bodies arrive byte-identical around the memory-scan and spool
// limits, chunked answers reach HTTP/1.1 clients chunked and HTTP/1.0
// clients delimited by the close, EICAR gives the infected page, an
// infection found after the header ends the body without its terminator, a
// chunked request body reaches the server re-framed without its trailer and
// without the proxy's own headers, a server that closes without an answer
// gives the error page on GET and a reset on POST, and a proxy-auth rule
// answers 407 without credentials and 200 with them.

#include <errno.h>
#include <sys/stat.h>

#include <random>

#include "ClientReads.h"
#include "support/ServiceProgram.h"

namespace {

const bool g_programSet = (g_program = VX_PROGRAM_PATH, true);

using webproxytest::ReadToEnd;

constexpr u16 kOriginPort = 18080;

std::string FindAndRead(const fs::path& root, const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename() != name) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    return "";
}

std::string Sql(const fs::path& db, const std::string& query) {
    FILE* p = popen(("sqlite3 -batch '" + db.string() + "' \"" + query + "\"").c_str(), "r");
    if (p == nullptr) return "";
    char out[256] = {};
    const size_t n = fread(out, 1, sizeof out - 1, p);
    pclose(p);
    return std::string(out, n);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first word of sha256sum's output for path.
std::string Sha256(const fs::path& path) {
    FILE* p = popen(("sha256sum '" + path.string() + "'").c_str(), "r");
    if (p == nullptr) return "";
    char out[128] = {};
    const size_t n = fread(out, 1, sizeof out - 1, p);
    pclose(p);
    return std::string(out, n).substr(0, 64);
}

// Runs argv in the network namespace of pid; (exit status, standard output).
std::pair<int, std::string> RunIn(pid_t pid, std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, ""};
    const pid_t child = fork();
    if (child == 0) {
        const int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
        dup2(fds[1], 1);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 2);
        close(fds[0]);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = -1;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Random bytes behind an optional leading text.
std::string Content(size_t size, const std::string& lead, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    data.replace(0, std::min(lead.size(), size), lead.substr(0, size));
    return data;
}

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The program with the factory configuration plus localConf, serving on
// 127.0.0.1:8080 in its own network namespace, and the origin beside it on
// 127.0.0.1:18080 over the files of files/.
struct ProxyWithOrigin {
    InstallTree tree;
    Child program;
    Child origin;
    fs::path files;

    explicit ProxyWithOrigin(const std::string& localConf) {
        files = tree.dir.path / "files";
        fs::create_directories(files);
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                               "hostname gw.example.test\n<REPORTS>\nenable yes\n</REPORTS>\n" + localConf);
    }
    void Start() {
        ::Start(&program, {"-run"}, "/", false, [] { LoopbackNamespace(false); });
        ASSERT_TRUE(program.WaitFor("Service HTTP listening on 0.0.0.0:8080")) << program.text;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        origin.pid = fork();
        ASSERT_GE(origin.pid, 0);
        if (origin.pid == 0) {
            const int ns = open(("/proc/" + std::to_string(program.pid) + "/ns/net").c_str(), O_RDONLY);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            const std::string script = std::string(VxSourceDir()) + "/tests/peers/http_origin.py";
            execlp("python3", "python3", script.c_str(), std::to_string(kOriginPort).c_str(), files.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        origin.out = fds[0];
        ASSERT_TRUE(origin.WaitFor("listening", 30)) << origin.text;
    }
    ~ProxyWithOrigin() {
        if (origin.pid > 0) {
            kill(origin.pid, SIGTERM);
            origin.WaitExit();
        }
        if (program.pid > 0) {
            kill(program.pid, SIGTERM);
            const int status = program.WaitExit();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
        }
    }
    void AddFile(const std::string& name, const std::string& data) { InstallTree::WriteText(files / name, data); }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(kOriginPort) + path;
    }
    // curl through the proxy with extra arguments; (exit status, output).
    std::pair<int, std::string> Curl(std::vector<std::string> args) {
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-x", "http://127.0.0.1:8080"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunIn(program.pid, argv);
    }
    // A raw exchange with the proxy: sends request, reads to the end.
    std::string Raw(const std::string& request, int* error = nullptr) {
        std::string answer;
        InNamespaceOf(program.pid, [&] {
            const int fd = ConnectLoopback(8080);
            ASSERT_GE(fd, 0);
            timeval tv = {60, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
            answer = ReadToEnd(fd, error);
            close(fd);
        });
        return answer;
    }
    // Ends the program, so that its logs and the report store are complete.
    void Stop() {
        kill(program.pid, SIGTERM);
        const int status = program.WaitExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
        program.pid = -1;
    }
    std::string ProxyLog() const { return FindAndRead(tree.dir.path / "log", "proxy.log"); }
    std::string ReportCount(const char* state) const {
        return Sql(tree.dir.path / "store" / "reportstore.sqlite3",
                   std::string("select sum(h.num) from HTTP h join enum_HTTPState s on h.HTTPState = s.id "
                               "where s.value = '") +
                       state + "'");
    }
};

// The body of a chunked message that starts at body; empty with *complete
// false when the framing is cut or broken.
std::string Dechunk(const std::string& text, size_t body, bool* complete) {
    std::string out;
    *complete = false;
    size_t at = body;
    for (;;) {
        const size_t eol = text.find("\r\n", at);
        if (eol == std::string::npos) return out;
        const size_t size = std::stoul(text.substr(at, eol - at), nullptr, 16);
        at = eol + 2;
        if (size == 0) {
            *complete = text.compare(at, 2, "\r\n") == 0;
            return out;
        }
        if (at + size + 2 > text.size()) return out;
        out.append(text, at, size);
        at += size + 2;
    }
}

TEST(ForwardProgram, RelaysScansAndFramesResponses) {
    ProxyWithOrigin proxy("");
    const size_t sizes[] = {1024, 65535, 65536, 10 << 20};
    unsigned seed = 1;
    for (const size_t size : sizes) {
        // Random bytes pass unscanned; "%PDF" makes them scannable: from
        // memory up to 65535 bytes, spooled from 65536 on.
        proxy.AddFile("plain" + std::to_string(size), Content(size, "", seed++));
        proxy.AddFile("pdf" + std::to_string(size), Content(size, "%PDF-1.4\n", seed++));
    }
    proxy.AddFile("eicar.com", kEicar);
    // An infection at the end of a body too long to hold back whole: found
    // after the header and most of the body went out.
    proxy.AddFile("late.pdf", Content(300000, "%PDF-1.4\n", 99) + kEicar);
    // The same under another URL: an infected URL is remembered, and its
    // next request is answered with the page at once.
    proxy.AddFile("late2.pdf", Content(300000, "%PDF-1.4\n", 99) + kEicar);
    proxy.Start();

    const fs::path got = proxy.tree.dir.path / "got";
    for (const size_t size : sizes) {
        for (const char* kind : {"plain", "pdf"}) {
            const std::string name = kind + std::to_string(size);
            fs::remove(got);
            const auto [status, out] = proxy.Curl({"-o", got.string(), proxy.Url("/files/" + name)});
            EXPECT_EQ(status, 0) << name;
            EXPECT_EQ(Sha256(got), Sha256(proxy.files / name)) << name;
        }
    }

    // Chunked from the server: chunked to HTTP/1.1, delimited by the close
    // to HTTP/1.0.
    for (const char* name : {"pdf65536", "plain1024"}) {
        const std::string file = ReadFile(proxy.files / name);
        const std::string answer11 = proxy.Raw("GET " + proxy.Url(std::string("/chunked/") + name) +
                                               " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n");
        const size_t head11 = answer11.find("\r\n\r\n");
        ASSERT_NE(head11, std::string::npos) << answer11.substr(0, 500);
        EXPECT_NE(answer11.substr(0, head11).find("Transfer-Encoding: chunked"), std::string::npos) << name;
        bool complete = false;
        EXPECT_TRUE(Dechunk(answer11, head11 + 4, &complete) == file) << name << "\n" << answer11.substr(0, 600);
        EXPECT_TRUE(complete) << name;

        const std::string answer10 =
            proxy.Raw("GET " + proxy.Url(std::string("/chunked/") + name) + " HTTP/1.0\r\nHost: 127.0.0.1:18080\r\n\r\n");
        const size_t head10 = answer10.find("\r\n\r\n");
        ASSERT_NE(head10, std::string::npos) << answer10.substr(0, 500);
        const std::string header10 = answer10.substr(0, head10);
        EXPECT_EQ(header10.find("Transfer-Encoding"), std::string::npos) << header10;
        EXPECT_EQ(header10.find("Content-Length"), std::string::npos) << header10;
        EXPECT_NE(header10.find("Connection: Close"), std::string::npos) << header10;
        EXPECT_TRUE(answer10.substr(head10 + 4) == file) << name << "\n" << answer10.substr(0, 600);
    }

    // EICAR: the infected page naming the signature.
    const auto [eicarStatus, eicarPage] = proxy.Curl({proxy.Url("/files/eicar.com")});
    EXPECT_EQ(eicarStatus, 0);
    EXPECT_NE(eicarPage.find("EICAR-Test-File"), std::string::npos) << eicarPage;
    EXPECT_EQ(eicarPage.find("EICAR-STANDARD-ANTIVIRUS"), std::string::npos) << eicarPage;

    // Found after the header went out: the chunked body stops without its
    // terminator and the connection closes.
    const std::string late =
        proxy.Raw("GET " + proxy.Url("/chunked/late.pdf") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n");
    const size_t lateHead = late.find("\r\n\r\n");
    ASSERT_NE(lateHead, std::string::npos) << late.substr(0, 500);
    EXPECT_NE(late.substr(0, lateHead).find("Transfer-Encoding: chunked"), std::string::npos);
    bool lateComplete = true;
    const std::string lateBody = Dechunk(late, lateHead + 4, &lateComplete);
    EXPECT_FALSE(lateComplete);
    EXPECT_EQ(lateBody.find("EICAR-STANDARD-ANTIVIRUS"), std::string::npos);
    EXPECT_LT(lateBody.size(), 300000u);
    // curl sees the cut transfer as an error.
    const auto [lateStatus, lateOut] = proxy.Curl({"-o", "/dev/null", proxy.Url("/chunked/late2.pdf")});
    EXPECT_NE(lateStatus, 0);

    proxy.Stop();
    const std::string log = proxy.ProxyLog();
    EXPECT_NE(log.find("\"Infection blocked\""), std::string::npos) << log;
    EXPECT_EQ(proxy.ReportCount("BLOCKED_INFECTED"), "3\n");
}

TEST(ForwardProgram, RequestBodiesAndServerFailures) {
    ProxyWithOrigin proxy("");
    proxy.Start();

    // A chunked body with an extension and a trailer, and the headers that
    // are the proxy's own: the server sees the chunks re-framed
    // (lower-case sizes), the zero chunk and an empty trailer, and none of
    // those headers.
    const std::string data26 = "abcdefghijklmnopqrstuvwxyz";
    const std::string echo = proxy.Raw("POST " + proxy.Url("/echo") +
                                       " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nTransfer-Encoding: chunked\r\n"
                                       "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"
                                       "X-VEZ-Forwarded-For: 10.1.2.3\r\nX-AuthorizedUser: mallory\r\n"
                                       "Connection: close\r\n\r\n"
                                       "1A;ext=1\r\n" +
                                       data26 + "\r\n5\r\nhello\r\n0\r\nX-Trailer: yes\r\n\r\n");
    EXPECT_NE(echo.find("\r\n\r\n1a\r\n" + data26 + "\r\n5\r\nhello\r\n0\r\n\r\n"), std::string::npos) << echo;
    for (const char* header : {"Proxy-Authorization", "X-VEZ-Forwarded-For", "X-AuthorizedUser", "X-Trailer"})
        EXPECT_EQ(echo.find(header), std::string::npos) << header << "\n" << echo;

    // A Content-Length body, then a second request on the same connection.
    const std::string two = proxy.Raw("POST " + proxy.Url("/echo") +
                                      " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nContent-Length: 7\r\n\r\nsevenxx"
                                      "GET " + proxy.Url("/reset") +
                                      " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nConnection: close\r\n\r\n");
    EXPECT_NE(two.find("\r\n\r\nsevenxx"), std::string::npos) << two;

    // The server closes without an answer: GET gets the error page
    // (after the echo above), POST a reset.
    const auto [getStatus, getPage] = proxy.Curl({proxy.Url("/reset")});
    EXPECT_EQ(getStatus, 0);
    EXPECT_NE(getPage.find("<"), std::string::npos) << getPage;
    int error = 0;
    const std::string post = proxy.Raw("POST " + proxy.Url("/reset") +
                                           " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nContent-Length: 3\r\n\r\nabc",
                                       &error);
    EXPECT_EQ(post, "");
    EXPECT_EQ(error, ECONNRESET);
}

TEST(ForwardProgram, ProxyAuthenticationRule) {
    ProxyWithOrigin proxy(
        "<ACCESS>\n<PERMISSIONS>\n<user_alice>\npassword secret\n<URLS>\n</URLS>\n</user_alice>\n</PERMISSIONS>\n"
        "<NETWORKS>\n000 127.0.0.0/8 allow auth proxy user_%u\n</NETWORKS>\n</ACCESS>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    const auto [without, code407] = proxy.Curl({"-o", "/dev/null", "-w", "%{http_code}", proxy.Url("/files/hello")});
    EXPECT_EQ(code407, "407");
    const auto [with, code200] = proxy.Curl(
        {"--proxy-user", "alice:secret", "-o", "/dev/null", "-w", "%{http_code}", proxy.Url("/files/hello")});
    EXPECT_EQ(code200, "200");
    const auto [wrong, codeWrong] = proxy.Curl(
        {"--proxy-user", "alice:wrong", "-o", "/dev/null", "-w", "%{http_code}", proxy.Url("/files/hello")});
    EXPECT_NE(codeWrong, "200");
}

TEST(ForwardProgram, CategoryBlockFromAUserList) {
    ProxyWithOrigin proxy("");
    // The filter library with a user list of the category "games", and a
    // rule of the factory permission set that denies it.
    fs::create_directories(proxy.tree.dir.path / "antispam");
    fs::copy_file(VX_FILTRA_LIB, proxy.tree.dir.path / "antispam" / "filtra_l64.so");
    const fs::path lists = proxy.tree.dir.path / "lists";
    fs::create_directories(lists / "games");
    InstallTree::WriteText(lists / "games" / "domains", "play.example.net\n");
    InstallTree::WriteText(proxy.tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<ZORVEKUDB>\nudb_enable no\n<paths>\n000 " + lists.string() +
                               "\n</paths>\n</ZORVEKUDB>\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
                               "000 deny urlfiltercat games\n</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    ASSERT_TRUE(proxy.program.WaitFor("URLfilter: Switched to filter 'zorvekudb'")) << proxy.program.text;

    const auto [status, page] = proxy.Curl({"-w", "\n%{http_code}", "http://play.example.net/anything"});
    EXPECT_NE(page.find("Blocked by URL category"), std::string::npos) << page;
    EXPECT_NE(page.find("play.example.net"), std::string::npos) << page;
    EXPECT_EQ(page.substr(page.size() - 3), "403") << page;
    // Other hosts pass.
    const auto [passStatus, hello] = proxy.Curl({proxy.Url("/files/hello")});
    EXPECT_EQ(hello, "hello\n");
}

}  // namespace
