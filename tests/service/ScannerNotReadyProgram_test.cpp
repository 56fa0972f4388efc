// A service whose virus engine cannot load (its signature database moved
// away) says which file is missing, at "-start" and in its log, and
// "-reloadvdb" tries the load again at once and tells how it went.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/ServiceProgram.h"

namespace {

std::string g_systemRoot;

void ScannerNotReadyPrepare() {
    setenv("VX_SYSTEM_ROOT", g_systemRoot.c_str(), 1);
    IsolateNetwork();
}

struct ScannerNotReadyStopAtEnd {
    ~ScannerNotReadyStopAtEnd() { RunProgram({"-stop"}, "/", ScannerNotReadyPrepare); }
};

// Waits until the global log holds pattern; false after seconds.
bool LogShows(const InstallTree& tree, const std::string& pattern, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (tree.Read("log/global/vxlogfile.log").find(pattern) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

TEST(ScannerNotReadyProgram, MissingDatabaseIsNamedAndReloadvdbRetriesAtOnce) {
    InstallTree tree;
    g_systemRoot = (tree.dir.path / "sysroot").string();
    fs::create_directories(g_systemRoot + "/etc/init.d");
    const fs::path database = tree.dir.path / "zorvekq7" / "Q7Sigs.vdb";
    const fs::path aside = tree.dir.path / "Q7Sigs.vdb.aside";
    fs::rename(database, aside);
    const std::string missing =
        "the signature database '" + (tree.dir.path / "zorvekq7" / "Q7Sigs.vdb").string() + "' is missing";

    ScannerNotReadyStopAtEnd stopAtEnd;
    auto [rc, out] = RunProgram({"-start"}, "/", ScannerNotReadyPrepare);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out.rfind("Starting ZORVEK Kestrane: vigilox\n", 0), 0u) << out;
    EXPECT_NE(out.find("the virus scanner is not ready: " + missing), std::string::npos) << out;
    EXPECT_TRUE(LogShows(tree, "Scanner: " + missing, 60)) << tree.Read("log/global/vxlogfile.log");

    // Still missing: the attempt the command starts fails, and says why.
    auto [mrc, mout] = RunProgram({"-reloadvdb"}, "/", ScannerNotReadyPrepare);
    EXPECT_EQ(mrc, 1) << mout;
    EXPECT_EQ(mout, "virus database not reloaded\n  the virus engine did not load: " + missing + "\n");

    // Back in place, the next attempt follows the command, not the retry a
    // minute after the last failure; the command waits for it.
    fs::rename(aside, database);
    const auto sent = std::chrono::steady_clock::now();
    auto [vrc, vout] = RunProgram({"-reloadvdb"}, "/", ScannerNotReadyPrepare);
    ASSERT_EQ(vrc, 0) << vout;
    EXPECT_EQ(vout.rfind("virus engine loaded - database in use: ", 0), 0u) << vout;
    EXPECT_TRUE(LogShows(tree, "Scanner-init finished", 40)) << tree.Read("log/global/vxlogfile.log");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(45));
}

}  // namespace
