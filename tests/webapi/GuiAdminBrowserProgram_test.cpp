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

#include <filesystem>
#include <string>

#include "BrowserScript.h"
#include "support/ServiceProgram.h"

namespace fs = std::filesystem;

namespace {

TEST(GuiAdminBrowserProgram, FirstPasswordWriteLockRefusalsAndReadAccountInChromium) {
    // The read account's password comes from the user file too (set by the
    // script with the tool).
    browser_script::RunOnFreshTree(
        {.script = "gui_admin.mjs",
         .accounts = "\t<USER_READER>\r\n\t\tAUTH system\r\n\t\tRIGHTS read\r\n\t</USER_READER>\r\n"
                     "\t<USER_HOLDER>\r\n\t\tAUTH system\r\n\t\tRIGHTS read,write\r\n\t</USER_HOLDER>\r\n",
         .settings = {"VX_GUI_READER=reader", "VX_GUI_READER_PASSWORD=Gui-Read3r-pass", "VX_GUI_HOLDER=holder",
                      "VX_GUI_HOLDER_PASSWORD=Gui-H0lder-pass"},
         .screenshots = fs::path(VX_PROGRAM_PATH).parent_path() / "webgui-screenshots" / "admin",
         .expected = {"login-no-password.png", "main-write-locked.png", "read-only.png"},
         .seconds = 300});
}

}  // namespace
