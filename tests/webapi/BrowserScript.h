#pragma once
// Runs a node script of tests/webgui (playwright-core driving Debian's
// chromium, headless) inside the network namespace of a running service
// program. The script's settings go to its environment only; the browser's
// profile and caches stay in the given home directory.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ExecutableInPath.h"
#include "support/ServiceProgram.h"

// Beside the program helpers' own types, which have no linkage either.
namespace {
namespace browser_script {

namespace fs = std::filesystem;

struct Tools {
    std::string node;
    std::string chromium;  // VX_CHROMIUM, or /usr/bin/chromium
    fs::path scriptDir;    // tests/webgui
    // Why the browser tests cannot run here (the test skips); empty when
    // they can.
    std::string missing;
    // playwright-core has not been fetched (the test fails: the build
    // should have fetched it).
    bool noPlaywright = false;
};

inline Tools FindTools() {
    Tools t;
    t.node = FindInPath("node");
    const char* chromiumSetting = getenv("VX_CHROMIUM");
    t.chromium = chromiumSetting != nullptr ? chromiumSetting : "/usr/bin/chromium";
    t.scriptDir = fs::path(VxSourceDir()) / "tests" / "webgui";
    if (t.node.empty()) t.missing = "node is not installed";
    else if (access(t.chromium.c_str(), X_OK) != 0) t.missing = t.chromium + " is not installed";
    t.noPlaywright = !fs::exists(t.scriptDir / "node_modules" / "playwright-core" / "package.json");
    return t;
}

// True when the program runs in a network namespace other than the test's.
inline bool HasOwnNamespace(pid_t pid) {
    return fs::read_symlink("/proc/self/ns/net") != fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net");
}

enum class Started { kReady, kNoNamespace, kFailed };

// The program of the current installation tree, run in a network namespace
// of its own; stopped on every way out of a test, a failed assertion too.
struct WebService {
    Child child;
    ~WebService() {
        if (child.pid <= 0) return;
        kill(child.pid, SIGTERM);
        child.WaitExit();
    }
    // Starts it and waits for its remote manager and its web API listener
    // (the failures are the test's, with the program's output).
    Started Start() {
        StartIsolated(&child, "/", false);
        const bool listening = child.WaitFor("Remote-Manager listening on 127.0.0.1:15639");
        EXPECT_TRUE(listening) << child.text;
        if (!listening) return Started::kFailed;
        if (!HasOwnNamespace(child.pid)) return Started::kNoNamespace;
        const bool serving = child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443");
        EXPECT_TRUE(serving) << child.text;
        return serving ? Started::kReady : Started::kFailed;
    }
    // Stops it now: it must end by itself, not crash.
    void StopAndExpectExit() {
        kill(child.pid, SIGTERM);
        const int status = child.WaitExit();
        child.pid = -1;
        EXPECT_TRUE(WIFEXITED(status)) << child.text;
    }
};

// Runs script (a file of tests/webgui) in the namespace of pid with the
// settings (NAME=value), killed after seconds. The test fails unless it
// exits with status 0; its output is shown either way.
inline void ExpectScriptPasses(const Tools& tools, const std::string& script,
                               const std::vector<std::string>& settings, const fs::path& home, pid_t pid,
                               int seconds = 200) {
    std::vector<std::string> argv = {"env", "VX_CHROMIUM=" + tools.chromium, "HOME=" + home.string()};
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back(tools.node);
    argv.push_back((tools.scriptDir / script).string());
    Child browser;
    StartCommand(&browser, argv, pid);
    const int status = browser.WaitExit(seconds);
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(passed) << script << " status " << status << "\n" << browser.text;
    if (passed) std::cout << browser.text;
}

// A script run against the program on a fresh installation tree where
// nobody has a password yet (root's first one is the script's to set).
struct FreshTreeRun {
    std::string script{};                   // a file of tests/webgui
    std::string accounts{};                 // user sections put before root's in vigilox.conf
    std::string localConf{};                // conf/local.conf; the tree's own when empty
    // The script's own settings, beside the URL, root's first password, the
    // tool, the configuration file and the screenshots' folder it always gets.
    std::vector<std::string> settings{};
    fs::path screenshots{};                 // emptied first
    std::vector<const char*> expected{};    // screenshots the script must write
    int seconds = 200;                      // until the script is killed
};

// Runs it: skipped where the browser or a network namespace of its own is
// missing; the program must stop by itself afterwards.
inline void RunOnFreshTree(const FreshTreeRun& run) {
    const Tools tools = FindTools();
    if (!tools.missing.empty()) GTEST_SKIP() << tools.missing;
    ASSERT_FALSE(tools.noPlaywright) << "playwright-core is missing: run vx_fetch_npm_packages of tools/install-deps.sh";

    InstallTree tree;
    fs::remove(tree.dir.path / "conf" / "vxpasswd");
    const fs::path config = tree.dir.path / "conf" / "vigilox.conf";
    std::string conf = tree.Read("conf/vigilox.conf");
    const size_t root = conf.find("\t<USER_ROOT>\r\n");
    ASSERT_NE(root, std::string::npos);
    conf.insert(root, run.accounts);
    InstallTree::WriteText(config, conf);
    if (!run.localConf.empty()) InstallTree::WriteText(tree.dir.path / "conf" / "local.conf", run.localConf);

    WebService service;
    const Started started = service.Start();
    if (started == Started::kNoNamespace) GTEST_SKIP() << "no network namespace of its own";
    ASSERT_EQ(started, Started::kReady);

    fs::remove_all(run.screenshots);
    std::vector<std::string> settings = {"VX_GUI_URL=https://127.0.0.1:443/", "VX_GUI_ROOT_PASSWORD=Gui-R00t-pass",
                                         "VX_GUI_TOOL=" + g_program, "VX_GUI_CONFIG=" + config.string(),
                                         "VX_GUI_SCREENSHOTS=" + run.screenshots.string()};
    settings.insert(settings.end(), run.settings.begin(), run.settings.end());
    ExpectScriptPasses(tools, run.script, settings, tree.dir.path, service.child.pid, run.seconds);

    for (const char* name : run.expected) EXPECT_TRUE(fs::exists(run.screenshots / name)) << name;

    service.StopAndExpectExit();
}

}  // namespace browser_script
}  // namespace
