// A fresh installation started with the factory configuration connects
// nowhere: run in a network namespace whose default route leads out of
// loopback, with nftables counting every packet sent to another address.
// The same start with an update server named does send, which shows that
// the counters see such traffic. Skipped with the reason where nftables is
// not to be had. Its start and a reload log no warning and raise no alert.

#include <cstdlib>
#include <regex>
#include <sstream>

#include "support/ServiceProgram.h"

namespace {

// The program's namespace: loopback up, a default route over it, and the
// counters. Ends the child with 125 when it cannot be made.
void WatchedNamespace() {
    LoopbackNamespace(true);
    const char* setup =
        "nft add table inet vxwatch && "
        "nft add chain inet vxwatch out '{ type filter hook output priority 0; }' && "
        "nft add rule inet vxwatch out ip daddr != 127.0.0.0/8 counter && "
        "nft add rule inet vxwatch out ip6 daddr != ::1 counter";
    if (system((std::string(setup) + " >/dev/null 2>&1").c_str()) != 0) _exit(125);
}

// The packets counted so far in the namespace of pid.
long OutboundPackets(pid_t pid) {
    Child nft;
    StartInNamespaceOf(&nft, pid, {"nft", "list", "table", "inet", "vxwatch"});
    const int status = nft.WaitExit(30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << nft.text;
    long total = 0;
    int counters = 0;
    const std::regex packets("counter packets ([0-9]+)");
    for (std::sregex_iterator it(nft.text.begin(), nft.text.end(), packets), end; it != end; ++it) {
        total += std::stol((*it)[1].str());
        counters++;
    }
    EXPECT_EQ(counters, 2) << nft.text;
    return total;
}

// Starts the service of tree in the watched namespace; false (with the
// reason recorded) when the namespace cannot be made here.
bool StartWatched(Child* program, const InstallTree& tree, std::string* skipped) {
    fs::copy_file(VX_UPDATER_PATH, tree.dir.path / "bin" / "vxupdate_l64");
    Start(program, {"-run"}, "/", false, WatchedNamespace);
    if (program->WaitFor("Startup ZORVEK Kestrane...")) return true;
    const int status = program->WaitExit(10);
    program->pid = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125) {
        *skipped = "no network namespace with nftables here";
        return false;
    }
    ADD_FAILURE() << program->text;
    return false;
}

void Stop(Child* program) {
    kill(program->pid, SIGTERM);
    const int status = program->WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << program->text;
}

// The lines of text whose type is a warning or an alert, or that tell of
// an error or a warning in their words.
std::string NoisyLines(const std::string& text) {
    static const std::regex noisy(R"(\]warn |\]alert|error|warning)", std::regex::icase);
    std::string found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, noisy)) found += line + "\n";
    return found;
}

// What a new installation (the installed files alone, as run.sh leaves them)
// says at its first start and at a reload: what it did, in plain lines.
TEST(QuietStartProgram, FreshStartAndReloadLogNoWarningAndRaiseNoAlert) {
    InstallTree tree;
    fs::create_directories(tree.dir.path / "conf" / "certs");
    fs::create_directories(tree.dir.path / "antispam");
    fs::copy_file(VX_FILTRA_LIB, tree.dir.path / "antispam" / "filtra_l64.so");
    fs::copy_file(VX_UPDATER_PATH, tree.dir.path / "bin" / "vxupdate_l64");
    Child program;
    StartIsolated(&program, "/", false);
    ASSERT_TRUE(program.WaitFor("Startup complete, ready for requests")) << program.text;
    // The engine, the antispam library and the URL filter come up after the
    // start; the URL filter's line is the last of them.
    ASSERT_TRUE(program.WaitFor("Scanner-init finished")) << program.text;
    ASSERT_TRUE(program.WaitFor("ZorvekUDB: URL categories are off until a URL database is installed")) << program.text;
    // The working directories were made, told on one line.
    EXPECT_EQ(program.Occurrences("Config: Created directories: tmp/ tmp/mail/ tmp/scan/ tmp/sigqa/ store/ "
                                  "quarantine/ mail/out/"),
              1u)
        << program.text;

    // Two reloads of the configuration (signal 36), the second one while
    // the URL filter's load of the first may still run.
    for (size_t reload = 1; reload <= 2; reload++) {
        kill(program.pid, 36);
        ASSERT_TRUE(program.WaitForCount("VX-control: Configuration reloaded", reload)) << program.text;
    }
    Stop(&program);
    EXPECT_EQ(NoisyLines(program.text), "") << program.text;
    EXPECT_EQ(program.Occurrences("URL categories are off"), 1u) << program.text;
    EXPECT_EQ(program.Occurrences("Alert:"), 0u) << program.text;
    EXPECT_EQ(tree.Read("log/alerts.log"), "");
    EXPECT_EQ(NoisyLines(tree.Read("log/global/vxlogfile.log")), "");
    // A clean stop leaves no lock file.
    EXPECT_FALSE(fs::exists(tree.dir.path / "run" / "vigilox.serv.pid"));
}

TEST(QuietStartProgram, FactoryConfigurationConnectsNowhere) {
    if (system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft (nftables) is not installed";
    std::string skipped;
    {
        InstallTree tree;
        Child program;
        if (!StartWatched(&program, tree, &skipped)) {
            if (!skipped.empty()) GTEST_SKIP() << skipped;
            return;
        }
        // The update launcher says at its first run that it fetches nothing.
        EXPECT_TRUE(program.WaitFor("Automatic updates are off")) << program.text;
        EXPECT_EQ(OutboundPackets(program.pid), 0) << program.text;
        Stop(&program);
        EXPECT_EQ(program.text.find("update-server"), std::string::npos) << program.text;
    }
    // With an update server named (an address that answers nothing), the
    // updater's request is counted.
    InstallTree tree;
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n<AUTOUPDATE>\nWEBSERVER http://203.0.113.1\n"
                           "ENABLEAUTOUPDATE yes\n</AUTOUPDATE>\n");
    Child program;
    if (!StartWatched(&program, tree, &skipped)) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long sent = 0;
    // The counter has no event to wait on: it is read until it moves.
    while ((sent = OutboundPackets(program.pid)) == 0 && std::chrono::steady_clock::now() < deadline)
        program.WaitForCount("\n", program.Occurrences("\n") + 1, 1);
    EXPECT_GT(sent, 0) << program.text;
    Stop(&program);
}

}  // namespace
