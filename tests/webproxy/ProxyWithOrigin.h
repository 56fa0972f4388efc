#pragma once
// The shipped service program in a network namespace of its own with a
// python origin server (tests/peers/http_origin.py) beside it, and the
// clients that talk to it there: curl, raw sockets, commands in the
// namespace. It starts g_program (see support/ServiceProgram.h).

#include <errno.h>
#include <sys/stat.h>

#include <array>
#include <random>
#include <thread>

#include "ClientReads.h"
#include "ProgramFiles.h"
#include "support/ServiceProgram.h"

namespace {

using webproxytest::FindAndRead;
using webproxytest::ReadToEnd;
using webproxytest::ReadUntilText;
using webproxytest::Sql;

constexpr u16 kOriginPort = 18080;

// The origin is on loopback, which the proxy refuses as a target unless a
// rule names it: the factory permission set gets that rule.
const std::string kOriginRule =
    "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n900 allow url http://127.0.0.1:18080\n</URLS>\n"
    "</permission_all>\n</PERMISSIONS>\n</ACCESS>\n";

[[maybe_unused]] std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first word of sha256sum's output for path.
[[maybe_unused]] std::string Sha256(const fs::path& path) {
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
[[maybe_unused]] std::string Content(size_t size, const std::string& lead, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    data.replace(0, std::min(lead.size(), size), lead.substr(0, size));
    return data;
}

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The cache debug log's step line of the download of path, or empty when
// none is written within a minute.
[[maybe_unused]] std::string StepLine(const fs::path& logs, const std::string& url) {
    for (int i = 0; i < 600; i++) {
        for (const auto& entry : fs::recursive_directory_iterator(logs)) {
            if (!entry.is_regular_file()) continue;
            std::istringstream text(ReadFile(entry.path()));
            for (std::string line; std::getline(text, line);)
                if (line.find(url + " steps ms:") != std::string::npos) return line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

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
                               "hostname gw.example.test\n<REPORTS>\nenable yes\n</REPORTS>\n" + localConf +
                                   kOriginRule);
    }
    // originScript: the origin's script in tests/peers.
    void Start(const char* originScript = "http_origin.py") {
        ::Start(&program, {"-run"}, "/", false, [] { LoopbackNamespace(false); });
        ASSERT_TRUE(program.WaitFor("Service HTTP listening on 0.0.0.0:8080")) << program.text;
        StartInNamespaceOf(&origin, program.pid,
                           {"python3", std::string(VxSourceDir()) + "/tests/peers/" + originScript,
                            std::to_string(kOriginPort), files.string()});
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
    // Before Start: the filter library with user lists ({category, list
    // file "domains" or "urls", its text}) and the permission rules given,
    // then more as the rest of the local configuration.
    void UseUrlFilterLists(const std::vector<std::array<std::string, 3>>& lists, const std::string& rules,
                           const std::string& more) {
        fs::create_directories(tree.dir.path / "antispam");
        fs::copy_file(VX_FILTRA_LIB, tree.dir.path / "antispam" / "filtra_l64.so");
        const fs::path root = tree.dir.path / "lists";
        for (const auto& [category, file, text] : lists) {
            fs::create_directories(root / category);
            InstallTree::WriteText(root / category / file, text);
        }
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                               "hostname gw.example.test\n<ZORVEKUDB>\nudb_enable no\n<paths>\n000 " + root.string() +
                                   "\n</paths>\n</ZORVEKUDB>\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n" +
                                   rules + "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n" + more);
    }
    // After Start with UseUrlFilterLists: the category rules resolve in the
    // configuration that the service loads again once the filter is in
    // place.
    void WaitForUrlFilter() {
        ASSERT_TRUE(program.WaitFor("URLfilter: Switched to filter 'zorvekudb'")) << program.text;
        ASSERT_TRUE(program.WaitFor("Config: reload by URL-Filter")) << program.text;
    }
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
[[maybe_unused]] std::string Dechunk(const std::string& text, size_t body, bool* complete) {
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

}  // namespace
