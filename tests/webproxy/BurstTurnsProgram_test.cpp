// One address's burst as an attacker makes it: the shipped service program
// in a network namespace of its own with the python origin beside it, and
// one address opening hundreds of proxy requests for a large body that it
// never reads (each session holds its worker, blocked on its client). The
// other clients' first sessions take their own turn for a worker: another
// address's proxy request, a local user's web login and remote-manager
// login, the FTP gateway's and the POP3 proxy's greetings come at once, not
// after the burst's queue.

#include <arpa/inet.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <future>

#include "ProgramDescriptors.h"
#include "ProxyWithOrigin.h"
#include "access/auth/InternalUserStore.h"
#include "support/BoundConnect.h"
#include "support/SanitizerScale.h"

namespace {

using webproxytest::AcceptQueue;
using webproxytest::Threads;

const char kPassword[] = "Adm1n-pass";
constexpr double kBoundSeconds = 2.0;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Connects from source to port of 127.0.0.1 in pid's namespace, sends
// request (if any) and reads until want (or 30 s): what came.
std::string Exchange(pid_t pid, const char* source, u16 port, const std::string& request,
                     const std::string& want) {
    std::string got;
    InNamespaceOf(pid, [&] {
        const int fd = testsupport::ConnectBound(source, "127.0.0.1", port, 30);
        ASSERT_GE(fd, 0);
        if (!request.empty()) {
            EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
        }
        got = ReadUntilText(fd, want, 30);
        close(fd);
    });
    return got;
}

// A web login by a local user that is not the service's (a key of its
// own, no administrator's reserve on this host): curl's output, its time
// on the last line.
std::string WebLogin(pid_t pid) {
    return RunIn(pid, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s",
                       "-k", "-i", "--max-time", "30", "-w", "\n%{time_total}", "-H",
                       "Content-Type: application/json", "-d",
                       std::string(R"({"username":"root","password":")") + kPassword + R"("})",
                       "https://127.0.0.1/api/login"})
        .second;
}

// A remote-manager login of root by the same local user, over TLS as an
// administrator's console sends it: the answer to LOGIN, the seconds from
// the connect on on the last line.
std::string RemoteManagerLogin(pid_t pid) {
    static const char kScript[] =
        "import socket,ssl,sys,time\n"
        "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
        "def line(f): return f.readline().decode(errors='replace').strip() or '<closed>'\n"
        "s=socket.create_connection(('127.0.0.1',15639),timeout=30);t=time.time()\n"
        "f=s.makefile('rb');answer=line(f)\n"
        "if answer.startswith('220 '):\n"
        "  s.sendall(b'STARTTLS\\r\\n');answer=line(f)\n"
        "if answer.startswith('220 '):\n"
        "  s=c.wrap_socket(s);f=s.makefile('rb')\n"
        "  s.sendall(b'GUIVERSION 1.9.0\\r\\n');line(f)\n"
        "  s.sendall(('LOGIN root %s\\r\\n' % sys.argv[1]).encode());answer=line(f)\n"
        "print(answer);print(time.time()-t)\n";
    return RunIn(pid, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "python3", "-c", kScript,
                       kPassword})
        .second;
}

// The seconds curl took from its connect on (not the start of two
// processes on a loaded machine); 1000 without them.
double LoginSeconds(const std::string& output) {
    const size_t last = output.rfind('\n');
    return last == std::string::npos ? 1000 : strtod(output.c_str() + last + 1, nullptr);
}

TEST(BurstTurnsProgram, OneAddressesBurstDelaysNoOtherClientsFirstSession) {
    // The burst's connections and their upstream ones need descriptors
    // beyond a default limit; the program inherits this one.
    const rlimit files{16384, 16384};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    ProxyWithOrigin proxy("<SERVICES>\npop3 yes\n</SERVICES>\n");
    {
        InternalUserStore store;
        store.SetDirectory((proxy.tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", kPassword));
    }
    proxy.AddFile("large", Content(1 << 20, "large", 7));
    proxy.AddFile("hello", "hello\n");
    proxy.Start();
    for (const char* line : {"Service FTP listening on", "Service POP3 listening on",
                             "Service WEBAPI-Server listening on 0.0.0.0:443",
                             "Remote-Manager listening on 127.0.0.1:15639"})
        ASSERT_TRUE(proxy.program.WaitFor(line)) << line << "\n" << proxy.program.text;
    const pid_t pid = proxy.program.pid;
    const size_t threadsBefore = Threads(pid);
    const std::string first = WebLogin(pid);
    ASSERT_EQ(first.substr(0, first.find("\r\n")), "HTTP/1.1 200 Ok") << first;
    const double loginAlone = LoginSeconds(first);

    // The burst: every request sent, none of the bodies read.
    const size_t burst = vxtest::Scaled(1500, 800);
    const std::string get =
        "GET " + proxy.Url("/files/large") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n";
    std::vector<int> flood;
    InNamespaceOf(pid, [&] {
        // Send buffers of at most 64 KiB in the namespace: a body of 1 MiB
        // keeps its session writing to the client that never reads, as a
        // larger one would on a machine's default buffers.
        std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 65536\n";
        std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
        int least = 0, initial = 0, most = 0;
        wmem >> least >> initial >> most;
        ASSERT_EQ(most, 65536) << "the namespace's send buffers cannot be bounded";
        for (size_t i = 0; i < burst; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            const int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            to.sin_port = htons(8080);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
            ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(get.size()));
            flood.push_back(fd);
        }
    });
    // Every connection of the burst is the service's now, its session
    // running or waiting for a worker.
    for (int i = 0; i < 600 && AcceptQueue(pid, 8080) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(AcceptQueue(pid, 8080), 0);

    // Another client's first sessions, all at once while the burst's wait
    // for workers: each answer and the seconds it took.
    struct Probe {
        const char* what;
        std::string want; // the answer begins with it
        std::function<std::string()> ask;
        // Timed by curl (the last line of its answer).
        bool login = false;
    };
    const std::string hello =
        "GET " + proxy.Url("/files/hello") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n";
    const std::vector<Probe> probes = {
        {"another address's proxy request", "HTTP/1.1 200",
         [&] { return Exchange(pid, "127.0.0.3", 8080, hello, "hello\n"); }},
        {"the FTP gateway's greeting", "220 ",
         [&] { return Exchange(pid, "127.0.0.3", 2100, "", "\n"); }},
        {"the POP3 proxy's greeting", "+OK",
         [&] { return Exchange(pid, "127.0.0.3", 110, "", "\n"); }},
        {"a remote-manager login", "230 write", [&] { return RemoteManagerLogin(pid); }, true},
        // A local user that is not the service's: a key of its own, no
        // administrator's reserve on this host.
        {"a web login", "HTTP/1.1 200 Ok", [&] { return WebLogin(pid); }, true},
    };
    std::vector<std::future<std::pair<std::string, double>>> answers;
    for (const Probe& probe : probes)
        answers.push_back(std::async(std::launch::async, [&probe] {
            const auto start = std::chrono::steady_clock::now();
            std::string answer = probe.ask();
            const double seconds = probe.login ? LoginSeconds(answer) : SecondsSince(start);
            return std::make_pair(std::move(answer), seconds);
        }));
    for (size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE(probes[i].what);
        const auto [answer, seconds] = answers[i].get();
        EXPECT_EQ(answer.substr(0, probes[i].want.size()), probes[i].want) << answer;
        // A login's own work (its password's hash, its TLS) is no wait for
        // a worker, but takes longer on a machine busy with the burst's
        // threads.
        EXPECT_LT(seconds, kBoundSeconds + (probes[i].login ? 5 * loginAlone : 0))
            << "it waited behind the burst";
    }

    // The burst held workers past the pool's cap meanwhile: else the run
    // shows nothing.
    EXPECT_GT(Threads(pid), threadsBefore + 64) << "the burst never filled the worker pool";
    for (const int fd : flood)
        close(fd);
}

} // namespace
