// The administration pages as a new administrator meets them, in a real
// browser: the built service starts on a fresh tree (no password set yet,
// a read account "reader" and a second administrator "holder" configured)
// in a network namespace of its own, and tests/webgui/gui_admin.mjs drives
// chromium from inside that namespace: the login refusal that says how to set the first password,
// the password tool, the write lock another session holds (who and since
// when, on the main page), a commit refused with its reason, a value too
// long for the configuration file refused at Save with its limit, a commit
// after the session's link to the remote manager was lost, a read account's
// views without edit controls, and the log views' note on the tail they
// show. Screenshots go to webgui-screenshots/admin/ in the build folder.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "BrowserScript.h"
#include "support/ServiceProgram.h"

namespace fs = std::filesystem;

namespace {

const bool g_programSet = (g_program = VX_PROGRAM_PATH, true);

TEST(GuiAdminBrowserProgram, FirstPasswordWriteLockRefusalsAndReadAccountInChromium) {
    const browser_script::Tools tools = browser_script::FindTools();
    if (!tools.missing.empty()) GTEST_SKIP() << tools.missing;
    ASSERT_FALSE(tools.noPlaywright) << "playwright-core is missing: run vx_fetch_npm_packages of tools/install-deps.sh";

    InstallTree tree;
    // No user file: nobody has a password yet. The read account's password
    // comes from the user file too (set by the script with the tool).
    fs::remove(tree.dir.path / "conf" / "vxpasswd");
    std::string conf = tree.Read("conf/vigilox.conf");
    const size_t root = conf.find("\t<USER_ROOT>\r\n");
    ASSERT_NE(root, std::string::npos);
    conf.insert(root, "\t<USER_READER>\r\n\t\tAUTH system\r\n\t\tRIGHTS read\r\n\t</USER_READER>\r\n"
                      "\t<USER_HOLDER>\r\n\t\tAUTH system\r\n\t\tRIGHTS read,write\r\n\t</USER_HOLDER>\r\n");
    InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf", conf);

    browser_script::WebService service;
    const browser_script::Started started = service.Start();
    if (started == browser_script::Started::kNoNamespace) GTEST_SKIP() << "no network namespace of its own";
    ASSERT_EQ(started, browser_script::Started::kReady);

    const fs::path screenshots = fs::path(VX_PROGRAM_PATH).parent_path() / "webgui-screenshots" / "admin";
    fs::remove_all(screenshots);
    browser_script::ExpectScriptPasses(
        tools, "gui_admin.mjs",
        {"VX_GUI_URL=https://127.0.0.1:443/", "VX_GUI_ROOT_PASSWORD=Gui-R00t-pass", "VX_GUI_READER=reader",
         "VX_GUI_READER_PASSWORD=Gui-Read3r-pass", "VX_GUI_HOLDER=holder", "VX_GUI_HOLDER_PASSWORD=Gui-H0lder-pass", "VX_GUI_TOOL=" + g_program,
         "VX_GUI_CONFIG=" + (tree.dir.path / "conf" / "vigilox.conf").string(),
         "VX_GUI_SCREENSHOTS=" + screenshots.string()},
        tree.dir.path, service.child.pid, 300);

    for (const char* name : {"login-no-password.png", "main-write-locked.png", "read-only.png"})
        EXPECT_TRUE(fs::exists(screenshots / name)) << name;

    service.StopAndExpectExit();
}

}  // namespace
