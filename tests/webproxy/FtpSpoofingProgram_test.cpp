// The shipped service program as a router in the path of its FTP clients:
// the client (10.210.0.2), the gateway and the FTP server (198.51.100.2) each
// in a network namespace of their own, joined by veth pairs. nftables
// tproxy hands the client's connections to port 21 to the FTP proxy, which
// connects to the server itself and makes each data connection seem to
// come from the other side (the client's address towards the server, the
// server's towards the client); the routing rule delivers packets of the
// proxy's transparent sockets to it. A transfer is announced with 150 only
// once both data connections are open; a server's refusal and a data
// connection that cannot be opened are answered without a 150 first, and an
// upload without the client's data connection stores nothing. Skipped with
// the reason where namespaces, veth pairs or nftables tproxy are not to be
// had.

#include <fstream>
#include <sstream>

#include "support/NetNamespace.h"
#include "support/SpawnInNamespace.h"

namespace {

const char* const kClient = "10.210.0.2";
const char* const kServer = "198.51.100.2";
const char* const kSpoofingPython = VxPython();

std::string SpoofingPeer() { return std::string(VxSourceDir()) + "/tests/webproxy/ftp_spoofing_peer.py"; }

// Peers that run until their input closes.
struct InputPeer : Child {
    int input = -1;
    void Spawn(pid_t in, const std::vector<std::string>& argv) { pid = SpawnIn(in, argv, &out, &input); }
    std::string Finish() {
        if (input >= 0) close(input);
        input = -1;
        WaitExit();
        return text;
    }
    ~InputPeer() { Finish(); }
};

// Lines of text that begin with prefix, the prefix taken off.
std::vector<std::string> LinesAfter(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

std::string Sha256Of(const std::string& data) {
    TempDir dir;
    const fs::path path = dir.path / "data";
    InstallTree::WriteText(path, data);
    FILE* p = popen(("sha256sum '" + path.string() + "'").c_str(), "r");
    if (p == nullptr) return "";
    char out[128] = {};
    const size_t n = fread(out, 1, sizeof out - 1, p);
    pclose(p);
    return std::string(out, n).substr(0, 64);
}

class FtpSpoofingProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (system((std::string(kSpoofingPython) + " -c 'import pyftpdlib' >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "python3-pyftpdlib is not installed";
        if (system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft (nftables) is not installed";
        fs::create_directories(root);
        chmod(tree.dir.path.c_str(), 0755);
        for (int i = 0; i < 30000; ++i) file += "line " + std::to_string(i) + " of the served file\n";
        InstallTree::WriteText(root / "served.txt", file);
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                               std::string("hostname gw.example.test\n<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
                                           "000 allow url ftp://") +
                                   kServer + "\n</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");

        Start(&program, {"-run"}, "/", false, [] { LoopbackNamespace(false); });
        ASSERT_TRUE(program.WaitFor("Service FTP listening on")) << program.text;
        if (!client.Make() || !server.Make()) GTEST_SKIP() << "network namespaces cannot be made here";
        const std::string links =
            "ip link add vxc type veth peer name vxcp netns " + std::to_string(client.holder.pid) +
            " && ip addr add 10.210.0.1/24 dev vxc && ip link set vxc up"
            " && ip link add vxs type veth peer name vxsp netns " +
            std::to_string(server.holder.pid) +
            " && ip addr add 198.51.100.1/24 dev vxs && ip link set vxs up"
            " && echo 1 > /proc/sys/net/ipv4/ip_forward";
        if (!InGateway(links)) GTEST_SKIP() << "no veth pairs or forwarding here";
        ASSERT_TRUE(client.Run({"ip", "addr", "add", "10.210.0.2/24", "dev", "vxcp"}));
        ASSERT_TRUE(client.Run({"ip", "link", "set", "vxcp", "up"}));
        ASSERT_TRUE(client.Run({"ip", "route", "add", "default", "via", "10.210.0.1"}));
        ASSERT_TRUE(server.Run({"ip", "addr", "add", "198.51.100.2/24", "dev", "vxsp"}));
        ASSERT_TRUE(server.Run({"ip", "link", "set", "vxsp", "up"}));
        ASSERT_TRUE(server.Run({"ip", "route", "add", "default", "via", "198.51.100.1"}));
        // The client's control connections go to the proxy; every packet
        // of a transparent socket of the proxy (the data connections it
        // takes or makes in another's name, and their answers) is its own.
        const std::string tproxy = std::string(
                                       "ip rule add fwmark 1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100"
                                       " && nft add table ip vxftp"
                                       " && nft add chain ip vxftp pre '{ type filter hook prerouting priority mangle; }'"
                                       " && nft add rule ip vxftp pre meta l4proto tcp socket transparent 1 meta mark set 1 accept"
                                       " && nft add rule ip vxftp pre ip saddr ") +
                                   kClient + " tcp dport 21 tproxy to :2100 meta mark set 1 accept";
        if (!InGateway(tproxy)) GTEST_SKIP() << "nftables has no tproxy or socket match here";

        ftpServer.Spawn(server.holder.pid, {kSpoofingPython, SpoofingPeer(), "server", root.string(), kServer});
        ASSERT_TRUE(ftpServer.WaitFor("listening", 30)) << ftpServer.text;
    }

    void TearDown() override {
        ftpServer.Finish();
        if (program.pid > 0) {
            kill(program.pid, SIGTERM);
            const int status = program.WaitExit();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.text;
            program.pid = -1;
        }
        // What the service logged tells why a case went wrong.
        if (HasFailure() && fs::exists(tree.dir.path / "log"))
            for (const auto& entry : fs::recursive_directory_iterator(tree.dir.path / "log"))
                if (entry.is_regular_file())
                    ADD_FAILURE() << entry.path().filename() << ":\n"
                                  << tree.Read(fs::relative(entry.path(), tree.dir.path).c_str());
    }

    // Runs a shell command line in the gateway's namespace: true when it
    // succeeded.
    bool InGateway(const std::string& command) {
        Child c;
        StartInNamespaceOf(&c, program.pid, {"sh", "-c", command + " >/dev/null 2>&1"});
        const int status = c.WaitExit();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // One case of the client script: its output.
    std::string RunClient(const std::string& kase, const std::string& name) {
        Child c;
        StartInNamespaceOf(&c, client.holder.pid, {kSpoofingPython, SpoofingPeer(), "client", kServer, kase, name});
        const int status = c.WaitExit(300);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text;
        return c.text;
    }

    InstallTree tree;
    const fs::path root = tree.dir.path / "ftproot";
    std::string file;
    Child program;
    Namespace client;
    Namespace server;
    InputPeer ftpServer;
};

TEST_F(FtpSpoofingProgram, TransferIsAnnouncedOnlyOnceBothDataConnectionsAreOpen) {
    struct Row {
        const char* what;
        const char* kase;
        const char* name;
        // The replies after the transfer command, in order.
        std::vector<std::string> replies;
    } rows[] = {
        {"passive download", "retr-pasv", "served.txt", {"150 Opening data connection.", "226 Transfer complete."}},
        {"active download", "retr-port", "served.txt", {"150 Opening data connection.", "226 Transfer complete."}},
        {"missing file", "retr-pasv", "missing.txt", {"501 Protocol-Error: no such file or directory"}},
        {"client's listener closed", "retr-port-closed", "served.txt", {"425 Can't open data connection."}},
        // The session goes on after the failed transfer: the server's late
        // answer to it is not taken for the next one's.
        {"download after a failed one",
         "retr-port-closed+retr-pasv",
         "served.txt",
         {"425 Can't open data connection.", "150 Opening data connection.", "226 Transfer complete."}},
        {"passive upload", "stor-pasv", "up.txt", {"150 Opening data connection.", "226 Transfer complete."}},
        {"upload, client never connects", "stor-pasv-silent", "never.txt", {"425 Can't open data connection."}},
    };
    std::vector<std::string> sent;
    for (const Row& row : rows) {
        const std::string got = RunClient(row.kase, row.name);
        if (std::string(row.kase) == "stor-pasv") sent = LinesAfter(got, "sent ");
        EXPECT_EQ(LinesAfter(got, "reply "), row.replies) << row.what << "\n" << got;
        const std::vector<std::string> data = LinesAfter(got, "data ");
        if (std::string(row.kase).compare(0, 4, "retr") == 0 && row.replies.back() == "226 Transfer complete.") {
            // The file arrived whole.
            EXPECT_EQ(data, std::vector<std::string>{std::to_string(file.size()) + " " + Sha256Of(file)})
                << row.what << "\n" << got;
        }
        // The active data connection reaches the client from the server's
        // address.
        if (std::string(row.kase) == "retr-port") {
            EXPECT_EQ(LinesAfter(got, "peer "), std::vector<std::string>{kServer}) << got;
        }
    }
    // The upload is stored as sent; the one without a data connection never
    // reached the server.
    std::ifstream stored(root / "up.txt", std::ios::binary);
    std::stringstream upload;
    upload << stored.rdbuf();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::to_string(upload.str().size()) + " " + Sha256Of(upload.str()), sent[0]);
    EXPECT_FALSE(fs::exists(root / "never.txt"));
    EXPECT_EQ(ftpServer.text.find("never.txt"), std::string::npos) << ftpServer.text;
}

}  // namespace
