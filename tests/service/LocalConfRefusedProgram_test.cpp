// A local.conf that does not parse is refused as a whole, by the running
// service at a reload and by "-start": the settings in force stay, and the
// message names the file, the line and the section left open.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/ServiceProgram.h"

namespace {

const bool g_programSet = (g_program = VX_PROGRAM_PATH, true);

std::string g_systemRoot;

void Prepare() {
    setenv("VX_SYSTEM_ROOT", g_systemRoot.c_str(), 1);
    IsolateNetwork();
}

// Mail on, as the quick start's step 5 has it: a reload that dropped the
// file would close the SMTP listener.
const std::string kGood =
    "hostname gw.example.test\n<SERVICES>\nsmtp yes\n</SERVICES>\n<SMTP>\n<ROUTES>\n"
    "000 @example.test simplescan STATIC 127.0.0.1:2526\n</ROUTES>\n</SMTP>\n";

struct Case {
    const char* name;
    std::string text;
    std::string message;  // after "local.conf' "
};

std::vector<Case> BrokenFiles() {
    return {
        {"'>' missing", "<SERVICES\n" + kGood, "line 1: section line without '>'"},
        // The closing line forgotten before the next section, as in step 5.
        {"section left open",
         "hostname gw.example.test\n<SERVICES>\nsmtp yes\n<SMTP>\n<ROUTES>\n"
         "000 @example.test simplescan STATIC 127.0.0.1:2526\n</ROUTES>\n</SMTP>\n",
         "line 4: section name is already a value (section SERVICES opened at line 2 is not closed)"},
        {"nested too deep", [] {
             std::string text = "hostname gw.example.test\n";
             for (int i = 0; i < 33; i++) text += "<A>\n";
             return text;
         }(),
         "line 34: sections nested too deep (section A opened at line 33 is not closed)"},
    };
}

TEST(LocalConfRefusedProgram, ReloadKeepsTheRunningSettings) {
    InstallTree tree;
    g_systemRoot = (tree.dir.path / "sysroot").string();
    const fs::path local = tree.dir.path / "conf" / "local.conf";
    InstallTree::WriteText(local, kGood);
    Child c;
    Start(&c, {"-run"}, "/", false, Prepare);
    ASSERT_TRUE(c.WaitFor("Startup ZORVEK Kestrane...")) << c.text;
    ASSERT_TRUE(c.WaitFor("listening on 0.0.0.0:25")) << c.text;

    size_t failures = 0;
    for (const Case& k : BrokenFiles()) {
        InstallTree::WriteText(local, k.text);
        kill(c.pid, 36);
        ASSERT_TRUE(c.WaitForCount("Config: reloading configuration failed - proceeding with previous settings",
                                   ++failures))
            << k.name << "\n" << c.text;
        EXPECT_TRUE(c.WaitFor("local.conf' " + k.message)) << k.name << "\n" << c.text;
    }
    EXPECT_EQ(c.Occurrences("VX-control: Configuration reloaded"), 0u) << c.text;
    EXPECT_EQ(c.Occurrences("no longer listening"), 0u) << c.text;

    // A byte-order mark in front of the good file is read as one: the file
    // loads without a word about its first line.
    InstallTree::WriteText(local, "\xEF\xBB\xBF" + kGood);
    kill(c.pid, 36);
    ASSERT_TRUE(c.WaitFor("VX-control: Configuration reloaded")) << c.text;
    EXPECT_EQ(c.Occurrences("local.conf' line 1"), 1u) << c.text;  // the first broken file's only
    EXPECT_EQ(c.Occurrences("no longer listening"), 0u) << c.text;
    kill(c.pid, SIGTERM);
    const int status = c.WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text;
}

// Stops whatever "-start" left running when a check failed half-way.
struct StopAtEnd {
    ~StopAtEnd() { RunProgram({"-stop"}, "/", Prepare); }
};

TEST(LocalConfRefusedProgram, ControlToolsEndNonZeroWithTheReason) {
    InstallTree tree;
    g_systemRoot = (tree.dir.path / "sysroot").string();
    fs::create_directories(g_systemRoot + "/etc/init.d");
    const fs::path local = tree.dir.path / "conf" / "local.conf";
    {
        StopAtEnd stopAtEnd;
        InstallTree::WriteText(local, kGood);
        auto [rc, out] = RunProgram({"-start"}, "/", Prepare);
        ASSERT_EQ(rc, 0) << out;
        for (const Case& k : BrokenFiles()) {
            InstallTree::WriteText(local, k.text);
            auto [rrc, rout] = RunProgram({"-reloadcfg"}, "/", Prepare);
            EXPECT_EQ(rrc, 1) << k.name << "\n" << rout;
            EXPECT_EQ(rout.rfind("configuration not reloaded - the settings in force stay\n", 0), 0u) << rout;
            EXPECT_NE(rout.find("local.conf' " + k.message), std::string::npos) << k.name << "\n" << rout;
        }
        InstallTree::WriteText(local, kGood);
        auto [grc, gout] = RunProgram({"-reloadcfg"}, "/", Prepare);
        EXPECT_EQ(grc, 0) << gout;
        EXPECT_EQ(gout, "configuration reloaded\n");
        const std::string log = tree.Read("log/global/vxlogfile.log");
        EXPECT_EQ(CountIn(log, "no longer listening"), 0u) << log;
    }
    for (const Case& k : BrokenFiles()) {
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf", k.text);
        auto [rc, out] = RunProgram({"-start"}, "/", Prepare);
        EXPECT_EQ(rc, 255) << k.name << "\n" << out;
        EXPECT_EQ(out.rfind("can't start service vigilox\n", 0), 0u) << k.name << "\n" << out;
        EXPECT_NE(out.find("local.conf' " + k.message), std::string::npos) << k.name << "\n" << out;
        EXPECT_EQ(RunProgram({"-status"}, "/", Prepare).first, 253) << k.name;
    }
}

}  // namespace
