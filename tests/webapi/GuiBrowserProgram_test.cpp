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
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "BrowserScript.h"
#include "access/auth/InternalUserStore.h"
#include "support/ServiceProgram.h"

namespace fs = std::filesystem;

namespace {

const char kGuiPassword[] = "Gui-Adm1n-pass";

TEST(GuiBrowserProgram, AdministrationPagesWorkInChromium) {
    const browser_script::Tools tools = browser_script::FindTools();
    if (!tools.missing.empty()) GTEST_SKIP() << tools.missing;
    ASSERT_FALSE(tools.noPlaywright) << "playwright-core is missing: run vx_fetch_npm_packages of tools/install-deps.sh";

    InstallTree tree;
    {
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", kGuiPassword));
    }
    browser_script::WebService service;
    const browser_script::Started started = service.Start();
    if (started == browser_script::Started::kNoNamespace) GTEST_SKIP() << "no network namespace of its own";
    ASSERT_EQ(started, browser_script::Started::kReady);

    const fs::path screenshots = fs::path(VX_PROGRAM_PATH).parent_path() / "webgui-screenshots" / "main";
    fs::remove_all(screenshots);
    browser_script::ExpectScriptPasses(
        tools, "gui_browser.mjs",
        {"VX_GUI_URL=https://127.0.0.1:443/", "VX_GUI_USER=root", std::string("VX_GUI_PASSWORD=") + kGuiPassword,
         "VX_GUI_CONFIG=" + (tree.dir.path / "conf" / "vigilox.conf").string(),
         "VX_GUI_SCREENSHOTS=" + screenshots.string()},
        tree.dir.path, service.child.pid);

    for (const char* name : {"login.png", "main.png", "wccp.png", "permissions.png"})
        EXPECT_TRUE(fs::exists(screenshots / name)) << name;

    service.StopAndExpectExit();
}

}  // namespace
