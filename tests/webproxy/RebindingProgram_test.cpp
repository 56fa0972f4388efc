// The shipped service program as a deputy through its name server: a
// network and mount namespace of its own, where resolv.conf names a python
// server on 127.0.0.1 that answers a name one way when the proxy checks it
// and 127.0.0.1 when the proxy connects (a public address first, or no
// answer first). A local user without an account (uid 65534) asks the HTTP
// proxy (http:// and ftp://, CONNECT) and the FTP proxy for such names on
// the port of another local user's service: that service never sees the
// proxy.

#include <sys/mount.h>

#include "support/NetNamespace.h"
#include "support/SpawnInNamespace.h"

namespace {

constexpr u16 kOtherUsersPort = 40123;
const char* const kPython = VxPython();

std::string g_rebindResolvConf;

std::string RebindingScript(const char* name) { return std::string(VxSourceDir()) + "/tests/webproxy/" + name; }

void HostileResolverNamespace() {
    LoopbackNamespace(false);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(g_rebindResolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        _exit(125);
}

std::vector<std::string> RebindingAsUser(const char* uid, std::vector<std::string> argv) {
    std::vector<std::string> all = {"/usr/bin/setpriv", std::string("--reuid=") + uid, std::string("--regid=") + uid,
                                    "--clear-groups"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

// Peers that run until their input closes.
struct Peer : Child {
    int input = -1;
    void Spawn(pid_t in, const std::vector<std::string>& argv) { pid = SpawnIn(in, argv, &out, &input); }
    std::string Finish() {
        if (input >= 0) close(input);
        input = -1;
        WaitExit();
        return text;
    }
    ~Peer() { Finish(); }
};

TEST(RebindingProgram, NameAnsweringLoopbackAtConnectTimeReachesNoLocalPort) {
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    InstallTree tree;
    g_rebindResolvConf = (tree.dir.path / "resolv.conf").string();
    InstallTree::WriteText(g_rebindResolvConf, "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
    chmod(tree.dir.path.c_str(), 0755);
    Child program;
    Start(&program, {"-run"}, "/", false, HostileResolverNamespace);
    if (!program.WaitFor("Service HTTP listening on 0.0.0.0:8080")) {
        const int status = program.WaitExit(10);
        program.pid = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 125) GTEST_SKIP() << "no mount namespace for resolv.conf here";
        FAIL() << program.text;
    }
    ASSERT_TRUE(program.WaitFor("Service FTP listening on")) << program.text;
    struct Stopper {
        Child& program;
        ~Stopper() {
            if (program.pid <= 0) return;
            kill(program.pid, SIGTERM);
            program.WaitExit();
        }
    } stopper{program};

    Peer resolver;
    resolver.Spawn(program.pid, {kPython, RebindingScript("rebind_dns_peer.py")});
    ASSERT_TRUE(resolver.WaitFor("listening", 30)) << resolver.text;
    Peer other;
    other.Spawn(program.pid, RebindingAsUser("65533", {kPython, RebindingScript("ftp_deputy_peer.py"), "listen",
                                              std::to_string(kOtherUsersPort)}));
    ASSERT_TRUE(other.WaitFor("LISTENING", 30)) << other.text;

    const std::string port = std::to_string(kOtherUsersPort);
    struct Row {
        const char* name;  // the name the resolver plays with
        std::vector<std::string> curl;
        bool connectLookup;  // the proxy looks the name up again to connect
    };
    const std::vector<Row> rows = {
        {"flip1.test", {"-x", "127.0.0.1:8080", "http://flip1.test:" + port + "/"}, true},
        {"late1.test", {"-x", "127.0.0.1:8080", "http://late1.test:" + port + "/"}, true},
        {"flip2.test", {"-x", "127.0.0.1:8080", "ftp://flip2.test:" + port + "/f.txt"}, true},
        {"late2.test", {"-x", "127.0.0.1:8080", "ftp://late2.test:" + port + "/f.txt"}, true},
        {"flip3.test", {"-p", "-x", "127.0.0.1:8080", "https://flip3.test:" + port + "/"}, false},
        {"flip4.test", {"ftp://anonymous%40flip4.test%3A" + port + ":x@127.0.0.1:2100/f.txt"}, true},
        {"late4.test", {"ftp://anonymous%40late4.test%3A" + port + ":x@127.0.0.1:2100/f.txt"}, false},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-o", "/dev/null"};
        argv.insert(argv.end(), row.curl.begin(), row.curl.end());
        Child curl;
        StartInNamespaceOf(&curl, program.pid, RebindingAsUser("65534", argv));
        curl.WaitExit(120);
        // The proxy asked about the name, and asked again to connect: the
        // second answer (127.0.0.1) is the one the connect saw.
        const std::string again = std::string("asked ") + row.name + " 2\n";
        EXPECT_TRUE(resolver.WaitFor(std::string("asked ") + row.name + " 1\n", 30)) << row.name << resolver.text;
        if (row.connectLookup) {
            EXPECT_TRUE(resolver.WaitFor(again, 30)) << row.name << resolver.text;
        }
    }
    EXPECT_NE(other.Finish().find("accepted: 0\n"), std::string::npos) << other.text;
}

}  // namespace
