// The shipped service program behind kernel redirection (nftables tproxy)
// in a network namespace of its own: a redirected HTTP request is decided
// before anything reaches its destination. Skipped with the reason where
// nftables or its tproxy target is not to be had.

#include "ProxyWithOrigin.h"

namespace {

const bool g_programSet = (g_program = VX_PROGRAM_PATH, true);

constexpr const char* kClient = "10.200.0.2";
constexpr const char* kServer = "10.201.0.1";

// The program's namespace: loopback with the client's and the server's
// addresses, and the rule that hands the client's connections to port 80 to
// the proxy's port 8080. Ends the child with 125 when it cannot be made.
void TproxyNamespace() {
    LoopbackNamespace(false);
    const std::string setup = std::string("ip addr add ") + kClient + "/32 dev lo && ip addr add " +
                              kServer +
                              "/32 dev lo && nft add table ip vxtest && nft add chain ip vxtest "
                              "pre '{ type filter hook prerouting "
                              "priority mangle; }' && nft add rule ip vxtest pre ip saddr " +
                              kClient + " tcp dport 80 tproxy to :8080 meta mark set 1 accept";
    if (system((setup + " >/dev/null 2>&1").c_str()) != 0) _exit(125);
}

// A redirected request that the rules refuse gets its 403 page, and the
// destination never sees a connection; an allowed one on the same
// destination is fetched from it.
TEST(TransparentProgram, RefusedRequestNeverReachesTheDestination) {
    if (system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (nftables) is not installed";
    InstallTree tree;
    // The destination is an address of the gateway's own namespace, which a
    // rule must open; the client may switch source spoofing off for itself
    // (the proxy's connections from the client's address would be
    // redirected again here).
    InstallTree::WriteText(
        tree.dir.path / "conf" / "local.conf",
        std::string("hostname gw.example.test\n<http_proxy>\ntproxy_toggle_admins ") + kClient +
            "\n</http_proxy>\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
            "100 deny url http://" +
            kServer + "/denied\n900 allow url http://" + kServer +
            "\n</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");
    Child program;
    Start(&program, {"-run"}, "/", false, TproxyNamespace);
    if (!program.WaitFor("Service HTTP listening on 0.0.0.0:8080")) {
        const int status = program.WaitExit(10);
        program.pid = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 125)
            GTEST_SKIP() << "nftables has no tproxy here";
        FAIL() << program.text;
    }
    Child origin;
    StartInNamespaceOf(
        &origin, program.pid,
        {"python3", std::string(VxSourceDir()) + "/tests/peers/tally_origin.py", kServer, "80"});
    ASSERT_TRUE(origin.WaitFor("listening", 30)) << origin.text;

    auto curl = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"curl",  "-s", "--max-time", "30", "--interface",
                                         kClient, "-o", "/dev/null",  "-w", "%{http_code}"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunIn(program.pid, argv).second;
    };
    ASSERT_EQ(curl({"-x", "http://127.0.0.1:8080", "http://vigilox.gateway/_tproxy_toggle"}),
              "200");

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

} // namespace
