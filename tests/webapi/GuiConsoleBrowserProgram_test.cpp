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

// Runs the script's part ("main" or "lock") against a fresh service with a
// second administrator and checks that it wrote the screenshots.
void RunConsoleScript(const char* part, std::initializer_list<const char*> screenshotNames) {
    browser_script::RunOnFreshTree(
        {.script = "gui_console.mjs",
         .accounts = "\t<USER_ADMIN2>\r\n\t\tAUTH system\r\n\t\tRIGHTS read,write\r\n\t</USER_ADMIN2>\r\n",
         // As the README shows it: a test origin opened for everybody, and
         // the alerts' mail server.
         .localConf = "hostname gw.example.test\n"
                      "<MESSENGER>\nsmtpserver local-relay.example.test\n</MESSENGER>\n"
                      "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n"
                      "900 allow url http://127.0.0.1:8000\n"
                      "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n",
         .settings = {"VX_GUI_ADMIN2=admin2", "VX_GUI_ADMIN2_PASSWORD=Gui-Adm1n2-pass",
                      std::string("VX_GUI_PART=") + part},
         .screenshots = fs::path(VX_PROGRAM_PATH).parent_path() / "webgui-screenshots" / "console" / part,
         .expected = screenshotNames,
         .seconds = 280});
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
