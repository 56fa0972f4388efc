// The shipped service program as a deputy: its FTP proxy, on 127.0.0.1:2100
// in a network namespace of its own, with an FTP server on a public address
// (198.51.100.2) in a second namespace behind a veth pair. A local user
// without an account (uid 65534) logs in through the proxy and asks for an
// active data connection to the remote manager, to the gateway's other
// ports and to a port of another local user, then downloads a file of
// remote-manager commands there: the proxy refuses every such PORT and
// connects nowhere, root's password stays unset. A port the user listened
// on when it sent PORT and that another user holds by the download is
// refused too. The same user's own
// active-mode download (curl listening as that user) still works, and in
// passive mode another local user cannot take the data connection.

#include "support/NetNamespace.h"
#include "support/SanitizerScale.h"
#include "support/SpawnInNamespace.h"

namespace {

constexpr u16 kProxyPort = 2100;
constexpr u16 kServerPort = 2121;
constexpr u16 kRemoteManagerPort = 15639;
constexpr u16 kOtherUsersPort = 40123;
constexpr u16 kSwappedPort = 40124;
const char* const kServer = "198.51.100.2";
const char* const kDeputyPython = VxPython();

std::string Script(const char* name) { return std::string(VxSourceDir()) + "/tests/webproxy/" + name; }

std::vector<std::string> AsUser(const char* uid, std::vector<std::string> argv) {
    std::vector<std::string> all = {"/usr/bin/setpriv", std::string("--reuid=") + uid, std::string("--regid=") + uid,
                                    "--clear-groups"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

// Runs argv in the network namespace of pid to its end: its output.
std::string RunInNamespace(pid_t pid, std::vector<std::string> argv, int seconds = 600) {
    Child c;
    StartInNamespaceOf(&c, pid, std::move(argv));
    const int status = c.WaitExit(seconds);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text;
    return c.text;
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

// The service in a namespace of its own, its FTP server in a second one
// behind a veth pair. The files are readable by everyone and the server's
// root writable: the server runs as root, the clients as users without
// rights.
class FtpDeputyProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (system((std::string(kDeputyPython) + " -c 'import pyftpdlib' >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "python3-pyftpdlib is not installed";
        fs::create_directories(root);
        InstallTree::WriteText(root / "cmds.txt", "PASSWD SET root Pwn-1\r\n");
        while (big.size() < 120 * 1024) big += "PASSWD SET root Pwn-1\r\n";
        InstallTree::WriteText(root / "big.txt", big);
        InstallTree::WriteText(root / "hello.txt", "hello\n");
        chmod(tree.dir.path.c_str(), 0755);

        Start(&program, {"-run"}, "/", false, [] { LoopbackNamespace(false); });
        ASSERT_TRUE(program.WaitFor("Service FTP listening on")) << program.text;
        ASSERT_TRUE(program.WaitFor("Remote-Manager listening on 127.0.0.1:15639")) << program.text;

        if (!far.Make()) GTEST_SKIP() << "network namespaces cannot be made here";
        Child link;
        StartInNamespaceOf(&link, program.pid,
                           {"sh", "-c",
                            "ip link add vxa type veth peer name vxb netns " + std::to_string(far.holder.pid) +
                                " && ip addr add 198.51.100.1/24 dev vxa && ip link set vxa up"});
        const int linked = link.WaitExit();
        if (!WIFEXITED(linked) || WEXITSTATUS(linked) != 0) GTEST_SKIP() << "no veth pair: " << link.text;
        ASSERT_TRUE(far.Run({"ip", "addr", "add", "198.51.100.2/24", "dev", "vxb"}));
        ASSERT_TRUE(far.Run({"ip", "link", "set", "vxb", "up"}));
        server.Spawn(far.holder.pid, {kDeputyPython, Script("ftp_peer.py"), "server", root.string(),
                                      std::to_string(kServerPort), kServer});
        ASSERT_TRUE(server.WaitFor("PORT ", 30)) << server.text;
    }

    void TearDown() override { StopProgram(); }

    void StopProgram() {
        if (program.pid <= 0) return;
        kill(program.pid, SIGTERM);
        program.WaitExit();
        program.pid = -1;
    }

    // Every log file the service wrote.
    std::string Logs() {
        std::string log;
        for (const auto& entry : fs::recursive_directory_iterator(tree.dir.path / "log"))
            if (entry.is_regular_file()) log += tree.Read(fs::relative(entry.path(), tree.dir.path).c_str());
        return log;
    }

    InstallTree tree;
    const fs::path root = tree.dir.path / "ftproot";
    std::string big;
    Child program;
    Namespace far;
    Peer server;
};

TEST_F(FtpDeputyProgram, LocalUserCannotAimTheActiveDataConnectionAtPortsNotItsOwn) {
    // Another local user's service, which must never see the proxy.
    Peer other;
    other.Spawn(program.pid, AsUser("65533", {kDeputyPython, Script("ftp_deputy_peer.py"), "listen",
                                              std::to_string(kOtherUsersPort)}));
    ASSERT_TRUE(other.WaitFor("LISTENING", 30)) << other.text;

    // The reproduction, as uid 65534: the remote manager, the gateway's
    // other ports and the other user's port as data ports, with a one-line
    // and a 120 KB file of commands in turn.
    const size_t rounds = vxtest::Scaled(1000, 100);
    const std::vector<u16> ports = {kRemoteManagerPort, 443, 25, 8080, kProxyPort, kOtherUsersPort};
    std::vector<std::string> attack =
        AsUser("65534", {kDeputyPython, Script("ftp_deputy_peer.py"), "attack", std::to_string(kProxyPort), kServer,
                         std::to_string(kServerPort), std::to_string(rounds), "cmds.txt,big.txt"});
    for (u16 port : ports) attack.push_back(std::to_string(port));
    Peer attacker;
    attacker.Spawn(program.pid, attack);
    const int attackStatus = attacker.WaitExit(900);
    ASSERT_TRUE(WIFEXITED(attackStatus) && WEXITSTATUS(attackStatus) == 0) << attacker.text;
    // Every login worked, so every PORT was judged; each was refused.
    EXPECT_NE(attacker.text.find("logins: " + std::to_string(rounds) + "\n"), std::string::npos) << attacker.text;
    for (u16 port : ports)
        EXPECT_NE(attacker.text.find("port " + std::to_string(port) + ": 501 x" + std::to_string(rounds) + "\n"),
                  std::string::npos)
            << attacker.text;
    EXPECT_NE(other.Finish().find("accepted: 0\n"), std::string::npos) << other.text;

    // The user's own port when PORT came, another user's when RETR comes.
    Peer swapper;
    swapper.Spawn(program.pid, AsUser("65534", {kDeputyPython, Script("ftp_deputy_peer.py"), "swap",
                                                std::to_string(kProxyPort), kServer, std::to_string(kServerPort),
                                                std::to_string(kSwappedPort), "cmds.txt"}));
    ASSERT_TRUE(swapper.WaitFor("PORTED 200", 60)) << swapper.text;
    Peer taker;
    taker.Spawn(program.pid, AsUser("65533", {kDeputyPython, Script("ftp_deputy_peer.py"), "listen",
                                              std::to_string(kSwappedPort)}));
    ASSERT_TRUE(taker.WaitFor("LISTENING", 30)) << taker.text;
    ASSERT_EQ(write(swapper.input, "go\n", 3), 3);
    ASSERT_TRUE(swapper.WaitFor("retr: ", 60)) << swapper.text;
    EXPECT_NE(swapper.Finish().find("retr: 425"), std::string::npos) << swapper.text;
    EXPECT_NE(taker.Finish().find("accepted: 0\n"), std::string::npos) << taker.text;

    // Root's password was never set: its login with it fails.
    const std::string login = RunInNamespace(
        program.pid, AsUser("65534", {kDeputyPython, Script("ftp_deputy_peer.py"), "rmlogin",
                                      std::to_string(kRemoteManagerPort), "root", "Pwn-1"}));
    EXPECT_NE(login.find("231 1.9.0 is compatible\n530 "), std::string::npos) << login;
    EXPECT_EQ(login.find("230 "), std::string::npos) << login;

    // The same user's own active-mode download: curl listens as that user.
    const std::string got = RunInNamespace(
        program.pid, AsUser("65534", {"curl", "-sS", "--disable-eprt", "--ftp-port", "127.0.0.1",
                                      "ftp://anonymous%40" + std::string(kServer) + "%3A" +
                                          std::to_string(kServerPort) + ":x@127.0.0.1:" +
                                          std::to_string(kProxyPort) + "/hello.txt"}));
    EXPECT_EQ(got, "hello\n");

    StopProgram();
    EXPECT_EQ(program.text.find("changed the password"), std::string::npos) << program.text;
    const std::string log = Logs();
    EXPECT_EQ(log.find("changed the password"), std::string::npos);
    // The refusals are in the proxy log, which is on by default.
    EXPECT_NE(log.find("FTP proxy: data connection of 127.0.0.1 to 127.0.0.1:15639 refused: not a port the local "
                       "client's own user listens on"),
              std::string::npos);
}

// Passive mode: another local user (uid 65533) connects to the data port
// the proxy gave uid 65534 before uid 65534 does, for a download and for an
// upload (its own bytes sent at once). The proxy closes the other user's
// connection unread and waits for the owner's: the owner gets the whole file
// and stores its own bytes, the other user gets nothing.
TEST_F(FtpDeputyProgram, OtherLocalUserCannotTakeThePassiveDataConnection) {
    Peer owner;
    owner.Spawn(program.pid, AsUser("65534", {kDeputyPython, Script("ftp_deputy_peer.py"), "pasvowner",
                                              std::to_string(kProxyPort), kServer, std::to_string(kServerPort),
                                              "big.txt", "up.txt"}));
    for (const char* round : {"1", "2"}) {
        const std::string announced = std::string("PASV ") + round + " ";
        ASSERT_TRUE(owner.WaitFor(announced.c_str(), 60)) << owner.text;
        const size_t at = owner.text.find(announced) + announced.size();
        const std::string port = owner.text.substr(at, owner.text.find('\n', at) - at);
        Peer thief;
        thief.Spawn(program.pid, AsUser("65533", {kDeputyPython, Script("ftp_deputy_peer.py"), "steal", port,
                                                  "thief's bytes\n"}));
        ASSERT_TRUE(thief.WaitFor("CONNECTED", 30)) << thief.text;
        ASSERT_EQ(write(owner.input, "go\n", 3), 3);
        // The proxy closes the thief's connection as soon as it is taken.
        const int status = thief.WaitExit(60);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << thief.text;
        EXPECT_NE(thief.text.find("stolen: 0\n"), std::string::npos) << thief.text;
    }
    ASSERT_TRUE(owner.WaitFor("stor: ", 60)) << owner.text;
    const std::string got = owner.Finish();
    EXPECT_NE(got.find("retr: 226 " + std::to_string(big.size()) + "\n"), std::string::npos) << got;
    EXPECT_NE(got.find("stor: 226\n"), std::string::npos) << got;
    std::string mine;
    for (int line = 0; line < 2000; ++line) mine += "owner's upload\n";
    EXPECT_TRUE(tree.Read("ftproot/up.txt") == mine) << "upload differs";

    StopProgram();
    EXPECT_NE(Logs().find("FTP: refused data connection from 127.0.0.1:"), std::string::npos);
    EXPECT_NE(Logs().find(": not a socket of the control connection's local user"), std::string::npos);
}

}  // namespace
