// "-reloadvdb" against the running service: it ends 0 only when the database
// on disk is in use (reloaded, or the one in use already), and with 1 and
// the reason when the database on disk is broken or gone, the database in
// use staying; the outcome is in the global log too.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/ServiceProgram.h"

namespace {

std::string g_vdbSystemRoot;

void VdbReloadPrepare() {
    setenv("VX_SYSTEM_ROOT", g_vdbSystemRoot.c_str(), 1);
    IsolateNetwork();
}

struct VdbReloadStopAtEnd {
    ~VdbReloadStopAtEnd() { RunProgram({"-stop"}, "/", VdbReloadPrepare); }
};

TEST(VdbReloadProgram, OutcomeOfEachDatabaseOnDisk) {
    InstallTree tree;
    g_vdbSystemRoot = (tree.dir.path / "sysroot").string();
    fs::create_directories(g_vdbSystemRoot + "/etc/init.d");
    const fs::path database = tree.dir.path / "zorvekq7" / "Q7Sigs.vdb";
    VdbReloadStopAtEnd stopAtEnd;
    auto [rc, out] = RunProgram({"-start"}, "/", VdbReloadPrepare);
    ASSERT_EQ(rc, 0) << out;

    auto [same, sameOut] = RunProgram({"-reloadvdb"}, "/", VdbReloadPrepare);
    EXPECT_EQ(same, 0) << sameOut;
    EXPECT_EQ(sameOut.rfind("virus database unchanged - the database on disk is the one in use: ", 0), 0u) << sameOut;

    // A database that fails its check: refused with its name, exit 1.
    const std::string good = tree.Read("zorvekq7/Q7Sigs.vdb");
    fs::remove(database);
    InstallTree::WriteText(database, good.substr(0, good.size() / 2));
    const std::string broken =
        "the signature database '" + database.string() + "' cannot be read or failed its check - the database in use stays: ";
    auto [bad, badOut] = RunProgram({"-reloadvdb"}, "/", VdbReloadPrepare);
    EXPECT_EQ(bad, 1) << badOut;
    EXPECT_EQ(badOut.rfind("virus database not reloaded\n  " + broken, 0), 0u) << badOut;
    EXPECT_NE(tree.Read("log/global/vxlogfile.log").find("Scanner: virus database not reloaded: " + broken),
              std::string::npos)
        << tree.Read("log/global/vxlogfile.log");

    // No database at all is no "nothing newer" either.
    fs::remove(database);
    auto [gone, goneOut] = RunProgram({"-reloadvdb"}, "/", VdbReloadPrepare);
    EXPECT_EQ(gone, 1) << goneOut;
    EXPECT_NE(goneOut.find("the signature database '" + database.string() + "' is missing"), std::string::npos)
        << goneOut;

    // A newer database built by the database tool is taken and named.
    const fs::path list = tree.dir.path / "db.list";
    InstallTree::WriteText(list, "version 4242\ndate 2026-01-01 00:00:00\n");
    ASSERT_EQ(std::system((std::string(VX_Q7_TOOL) + " build '" + list.string() + "' '" + database.string() +
                           "' >/dev/null")
                              .c_str()),
              0);
    auto [newer, newerOut] = RunProgram({"-reloadvdb"}, "/", VdbReloadPrepare);
    EXPECT_EQ(newer, 0) << newerOut;
    EXPECT_EQ(newerOut.rfind("virus database reloaded - database in use: ", 0), 0u) << newerOut;
    EXPECT_NE(newerOut.find("(4242)\n"), std::string::npos) << newerOut;
}

}  // namespace
