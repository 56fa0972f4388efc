// The administration pages in a real browser: the built service runs in a
// network namespace of its own, and tests/webgui/gui_browser.mjs drives
// Debian's chromium (headless, through playwright-core) against its web API
// listener from inside that namespace. The script checks the pages, the
// login, the menu, the language switch, an edit committed to the
// configuration file, the validation, a refused delete, the command and
// monitor pages and the session's end; its exit status and output decide.
// Screenshots go to webgui-screenshots/ in the build folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "access/auth/InternalUserStore.h"
#include "support/ExecutableInPath.h"
#include "support/ServiceProgram.h"

namespace fs = std::filesystem;

namespace {

const bool g_programSet = (g_program = VX_PROGRAM_PATH, true);

const char kPassword[] = "Gui-Adm1n-pass";

TEST(GuiBrowserProgram, AdministrationPagesWorkInChromium) {
    const std::string node = FindInPath("node");
    const char* chromiumSetting = getenv("VX_CHROMIUM");
    const std::string chromium = chromiumSetting != nullptr ? chromiumSetting : "/usr/bin/chromium";
    if (node.empty()) GTEST_SKIP() << "node is not installed";
    if (access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << chromium << " is not installed";
    const fs::path scriptDir = fs::path(VxSourceDir()) / "tests" / "webgui";
    ASSERT_TRUE(fs::exists(scriptDir / "node_modules" / "playwright-core" / "package.json"))
        << "playwright-core is missing: run vx_fetch_npm_packages of tools/install-deps.sh";

    InstallTree tree;
    {
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", kPassword));
    }
    Child service;
    // Stopped on every way out, a failed assertion too.
    struct Stop {
        Child& child;
        ~Stop() {
            if (child.pid <= 0) return;
            kill(child.pid, SIGTERM);
            child.WaitExit();
        }
    } stop{service};
    StartIsolated(&service, "/", false);
    ASSERT_TRUE(service.WaitFor("Remote-Manager listening on 127.0.0.1:15639")) << service.text;
    const std::string pid = std::to_string(service.pid);
    if (fs::read_symlink("/proc/self/ns/net") == fs::read_symlink("/proc/" + pid + "/ns/net"))
        GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(service.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << service.text;

    const fs::path screenshots = fs::path(VX_PROGRAM_PATH).parent_path() / "webgui-screenshots";
    fs::remove_all(screenshots);
    // The script's settings go to its environment only; the browser's
    // profile and caches stay in the test's tree.
    Child browser;
    StartCommand(&browser,
                 {"env", "VX_GUI_URL=https://127.0.0.1:443/", "VX_GUI_USER=root",
                  std::string("VX_GUI_PASSWORD=") + kPassword,
                  "VX_GUI_CONFIG=" + (tree.dir.path / "conf" / "vigilox.conf").string(),
                  "VX_GUI_SCREENSHOTS=" + screenshots.string(), "VX_CHROMIUM=" + chromium,
                  "HOME=" + tree.dir.path.string(), node, (scriptDir / "gui_browser.mjs").string()},
                 service.pid);
    const int status = browser.WaitExit(200);
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(passed) << "browser script status " << status << "\n" << browser.text;
    if (passed) std::cout << browser.text;

    for (const char* name : {"login.png", "main.png", "wccp.png", "permissions.png"})
        EXPECT_TRUE(fs::exists(screenshots / name)) << name;

    kill(service.pid, SIGTERM);
    const int serviceStatus = service.WaitExit();
    service.pid = -1;
    EXPECT_TRUE(WIFEXITED(serviceStatus)) << service.text;
}

}  // namespace
