// The shipped service program as a deputy through its name server: a
// network and mount namespace of its own, where resolv.conf names a python
// server on 127.0.0.1 that answers a name one way when the proxy checks it
// and 127.0.0.1 when the proxy connects (a public address first, or no
// answer first). A local user without an account (uid 65534) asks the HTTP
// proxy (http:// and ftp://, CONNECT) and the FTP proxy for such names on
// the port of another local user's service: that service never sees the
// proxy. Names ("wl...") that always answer 127.0.0.1 show that a rule
// naming a target by name or wildcard opens no internal target on either
// proxy, nor does a parent proxy, while a rule naming the loopback address
// with its port still does.

#include <sys/mount.h>

#include "support/NetNamespace.h"
#include "support/SpawnInNamespace.h"

namespace {

constexpr u16 kOtherUsersPort = 40123;
constexpr u16 kLoopbackOriginPort = 40125;
constexpr u16 kLoopbackFtpPort = 40126;
constexpr u16 kParentProxyPort = 40127;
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


// The program in a namespace whose resolv.conf names rebind_dns_peer.py,
// with localConf, and that name server running; skipped when no mount
// namespace can be had.
struct ResolvedProgram {
    InstallTree tree;
    Child program;
    Peer resolver;
    std::string skip;
    void Start(const std::string& localConf) {
        g_rebindResolvConf = (tree.dir.path / "resolv.conf").string();
        InstallTree::WriteText(g_rebindResolvConf, "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf", "hostname gw.example.test\n" + localConf);
        chmod(tree.dir.path.c_str(), 0755);
        ::Start(&program, {"-run"}, "/", false, HostileResolverNamespace);
        if (!program.WaitFor("Service HTTP listening on 0.0.0.0:8080")) {
            const int status = program.WaitExit(10);
            program.pid = -1;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 125) {
                skip = "no mount namespace for resolv.conf here";
                return;
            }
            FAIL() << program.text;
        }
        ASSERT_TRUE(program.WaitFor("Service FTP listening on")) << program.text;
        resolver.Spawn(program.pid, {kPython, RebindingScript("rebind_dns_peer.py")});
        ASSERT_TRUE(resolver.WaitFor("listening", 30)) << resolver.text;
    }
    // curl as uid 65534 in the program's namespace: its output.
    std::string Curl(std::vector<std::string> args) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child curl;
        StartInNamespaceOf(&curl, program.pid, RebindingAsUser("65534", argv));
        curl.WaitExit(120);
        return curl.text;
    }
    // The logs that are on by default, after the program stopped.
    std::string StopAndReadLogs() {
        if (program.pid > 0) {
            kill(program.pid, SIGTERM);
            program.WaitExit();
            program.pid = -1;
        }
        std::string log;
        for (const auto& entry : fs::recursive_directory_iterator(tree.dir.path / "log"))
            if (entry.is_regular_file()) log += tree.Read(fs::relative(entry.path(), tree.dir.path).c_str());
        return log;
    }
    ~ResolvedProgram() { StopAndReadLogs(); }
};

std::string Rules(const std::string& urls) {
    return "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n" + urls +
           "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n";
}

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

// A rule naming a host by name ("http://wl.test") or by wildcard ("*.pub",
// "ftp://*") opens no port of this host on either proxy, whatever the name
// resolves to; a rule naming 127.0.0.1 with its port still opens that port.
// Each refusal has its line in the proxy log.
TEST(RebindingProgram, NamesAndWildcardsInRulesOpenNoInternalTarget) {
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    if (system((std::string(kPython) + " -c 'import pyftpdlib' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3-pyftpdlib is not installed";
    const std::string origin = std::to_string(kLoopbackOriginPort), ftp = std::to_string(kLoopbackFtpPort);
    ResolvedProgram gw;
    gw.Start(Rules("000 allow url http://wl.test\n001 allow url *.pub\n002 allow url http://127.0.0.1:" + origin +
                   "\n003 allow url ftp://127.0.0.1:" + ftp + "\n004 allow url ftp://*\n"));
    if (!gw.skip.empty()) GTEST_SKIP() << gw.skip;
    const fs::path files = gw.tree.dir.path / "files";
    fs::create_directories(files);
    InstallTree::WriteText(files / "hello.txt", "hello\n");
    chmod(files.c_str(), 0755);
    // The other user's listener comes last: a peer started after it would
    // hold its input open.
    Peer webServer, ftpServer, other;
    webServer.Spawn(gw.program.pid, {kPython, std::string(VxSourceDir()) + "/tests/peers/http_origin.py", origin,
                                     files.string()});
    ASSERT_TRUE(webServer.WaitFor("listening", 30)) << webServer.text;
    ftpServer.Spawn(gw.program.pid, {kPython, RebindingScript("ftp_peer.py"), "server", files.string(), ftp});
    ASSERT_TRUE(ftpServer.WaitFor("PORT ", 30)) << ftpServer.text;
    other.Spawn(gw.program.pid, RebindingAsUser("65533", {kPython, RebindingScript("ftp_deputy_peer.py"), "listen",
                                                 std::to_string(kOtherUsersPort)}));
    ASSERT_TRUE(other.WaitFor("LISTENING", 30)) << other.text;

    const std::string port = std::to_string(kOtherUsersPort);
    const std::string status[] = {"-o", "/dev/null", "-w", "%{http_code}", "-x", "127.0.0.1:8080"};
    for (const std::string& url : {"http://wl.test:" + port + "/", "http://wl.pub:" + port + "/",
                                   std::string("http://wl.test:2100/"), std::string("http://wl.pub:15639/")}) {
        std::vector<std::string> args(std::begin(status), std::end(status));
        args.push_back(url);
        EXPECT_EQ(gw.Curl(args), "403") << url;
    }
    for (const std::string& target : {"wl.pub%3A" + port, "127.0.0.1%3A" + port, std::string("wl.test%3A2525")}) {
        const std::string out = gw.Curl({"ftp://anonymous%40" + target + ":x@127.0.0.1:2100/f.txt"});
        EXPECT_NE(out.find("curl: ("), std::string::npos) << target << ": " << out;
    }
    // The rules that name 127.0.0.1 with the port.
    EXPECT_EQ(gw.Curl({"-x", "127.0.0.1:8080", "http://127.0.0.1:" + origin + "/files/hello.txt"}), "hello\n");
    EXPECT_EQ(gw.Curl({"ftp://anonymous%40127.0.0.1%3A" + ftp + ":x@127.0.0.1:2100/hello.txt"}), "hello\n");

    EXPECT_NE(other.Finish().find("accepted: 0\n"), std::string::npos) << other.text;
    const std::string log = gw.StopAndReadLogs();
    for (const std::string& line :
         {"HTTP proxy: 127.0.0.1 refused wl.test:" + port + ": ", std::string("HTTP proxy: 127.0.0.1 refused wl.pub:15639: "),
          "FTP proxy: 127.0.0.1 refused wl.pub (127.0.0.1:" + port + "): the gateway's own",
          "FTP proxy: 127.0.0.1 refused 127.0.0.1 (127.0.0.1:" + port + "): the gateway's own"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// With a parent proxy for HTTP, a request for a port of this host is
// refused before anything is forwarded: the parent sees only the request
// for a public address.
TEST(RebindingProgram, AParentProxyOpensNoInternalTarget) {
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ResolvedProgram gw;
    gw.Start("<INTERNET>\n<PROXY>\nHTTP_HOST 127.0.0.1\nHTTP_PORT " + std::to_string(kParentProxyPort) +
             "\n</PROXY>\n</INTERNET>\n");
    if (!gw.skip.empty()) GTEST_SKIP() << gw.skip;
    Peer parent;
    parent.Spawn(gw.program.pid, {kPython, RebindingScript("ftp_deputy_peer.py"), "listen",
                                  std::to_string(kParentProxyPort)});
    ASSERT_TRUE(parent.WaitFor("LISTENING", 30)) << parent.text;
    for (const char* url : {"http://127.0.0.1:15639/", "http://wl.test:40123/", "http://[::1]:2100/",
                            "http://0.0.0.0:8080/"}) {
        EXPECT_EQ(gw.Curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", "127.0.0.1:8080", url}), "403") << url;
    }
    // A public address goes to the parent (which answers nothing).
    gw.Curl({"--max-time", "5", "-x", "127.0.0.1:8080", "http://198.51.100.9/"});
    EXPECT_NE(parent.Finish().find("accepted: 1\n"), std::string::npos) << parent.text;
    const std::string log = gw.StopAndReadLogs();
    EXPECT_NE(log.find("HTTP proxy: 127.0.0.1 refused 127.0.0.1:15639: "), std::string::npos) << log;
}

}  // namespace
