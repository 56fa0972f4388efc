// The administration console where it must say what happened, in a real
// browser: the built service starts on a fresh tree in a network namespace
// of its own, with a local.conf that sets a value and adds a list entry,
// and a second administrator; tests/webgui/gui_console.mjs drives chromium
// from inside that namespace: a commit whose new listener cannot open (the
// port is the console's own), a configuration upload that does not load
// and one whose listener cannot open,
// refused commands and a session that ended with their reasons, settings
// that local.conf holds, logs that do not exist yet, the write lock of a
// closed page (taken over by the same account at once, given back to
// another after the page stopped asking) and the console at a phone's
// width. Screenshots go to webgui-screenshots/console/ in the build folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "BrowserScript.h"
#include "support/ServiceProgram.h"

namespace fs = std::filesystem;

namespace {

const bool g_programSet = (g_program = VX_PROGRAM_PATH, true);

// Runs the script's part ("main" or "lock") against a fresh service and
// checks that it wrote the screenshots.
void RunConsoleScript(const char* part, std::initializer_list<const char*> screenshotNames) {
    const browser_script::Tools tools = browser_script::FindTools();
    if (!tools.missing.empty()) GTEST_SKIP() << tools.missing;
    ASSERT_FALSE(tools.noPlaywright) << "playwright-core is missing: run vx_fetch_npm_packages of tools/install-deps.sh";

    InstallTree tree;
    fs::remove(tree.dir.path / "conf" / "vxpasswd");
    std::string conf = tree.Read("conf/vigilox.conf");
    const size_t root = conf.find("\t<USER_ROOT>\r\n");
    ASSERT_NE(root, std::string::npos);
    conf.insert(root, "\t<USER_ADMIN2>\r\n\t\tAUTH system\r\n\t\tRIGHTS read,write\r\n\t</USER_ADMIN2>\r\n");
    InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf", conf);
    // As the README shows it: a test origin opened for everybody, and the
    // alerts' mail server.
    InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                           "hostname gw.example.test\n"
                           "<MESSENGER>\nsmtpserver local-relay.example.test\n</MESSENGER>\n"
                           "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
                           "900 allow url http://127.0.0.1:8000\n"
                           "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n");

    browser_script::WebService service;
    const browser_script::Started started = service.Start();
    if (started == browser_script::Started::kNoNamespace) GTEST_SKIP() << "no network namespace of its own";
    ASSERT_EQ(started, browser_script::Started::kReady);

    const fs::path screenshots = fs::path(VX_PROGRAM_PATH).parent_path() / "webgui-screenshots" / "console" / part;
    fs::remove_all(screenshots);
    browser_script::ExpectScriptPasses(
        tools, "gui_console.mjs",
        {"VX_GUI_URL=https://127.0.0.1:443/", "VX_GUI_ROOT_PASSWORD=Gui-R00t-pass", "VX_GUI_ADMIN2=admin2",
         "VX_GUI_ADMIN2_PASSWORD=Gui-Adm1n2-pass", "VX_GUI_TOOL=" + g_program,
         "VX_GUI_CONFIG=" + (tree.dir.path / "conf" / "vigilox.conf").string(),
         "VX_GUI_SCREENSHOTS=" + screenshots.string(), std::string("VX_GUI_PART=") + part},
        tree.dir.path, service.child.pid, 280);

    for (const char* name : screenshotNames) EXPECT_TRUE(fs::exists(screenshots / name)) << name;

    service.StopAndExpectExit();
}

TEST(GuiConsoleBrowserProgram, CommitFailuresReasonsLocalConfLogsAndPhoneInChromium) {
    RunConsoleScript("main", {"commit-port-in-use.png", "local-conf-value.png", "local-conf-list.png",
                              "logs-empty.png", "refusals.png", "upload-port-in-use.png", "phone-main.png",
                              "phone-menu.png", "phone-view.png"});
}

// A page closed without logging out: its session gives the write lock back
// once the page stopped asking (about two minutes), and the other
// administrator's banner goes by itself.
TEST(GuiConsoleBrowserProgram, AClosedPagesWriteLockIsGivenBackInChromium) {
    RunConsoleScript("lock", {});
}

}  // namespace
