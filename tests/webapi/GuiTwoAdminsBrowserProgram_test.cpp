// Two administrators in a real browser: the built service starts on a fresh
// tree in a network namespace of its own with a second write account, and
// tests/webgui/gui_two_admins.mjs drives chromium from inside that
// namespace: the commit of the administrator who waited for the write lock
// keeps what the holder committed before, a commit based on a text older
// than the file is refused with what changed (the page then shows the
// current values), an image whose address is the logout logs nobody out,
// values typed but not saved when the session ends are named on the
// login page, and a configuration download of an earlier session uploaded
// after another's commit is refused once. Screenshots go to
// webgui-screenshots/two-admins/ in the build folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "BrowserScript.h"
#include "support/ServiceProgram.h"

namespace fs = std::filesystem;

namespace {

TEST(GuiTwoAdminsBrowserProgram, NoCommitSilentlyUndoesAnothersInChromium) {
    browser_script::RunOnFreshTree(
        {.script = "gui_two_admins.mjs",
         .accounts = "\t<USER_ADMIN2>\r\n\t\tAUTH system\r\n\t\tRIGHTS read,write\r\n\t</USER_ADMIN2>\r\n",
         .settings = {"VX_GUI_ADMIN2=admin2", "VX_GUI_ADMIN2_PASSWORD=Gui-Adm1n2-pass"},
         .screenshots = fs::path(VX_PROGRAM_PATH).parent_path() / "webgui-screenshots" / "two-admins",
         .expected = {"both-changes.png", "older-text-refused.png", "typed-values-lost.png",
                      "download-tied-to-base.png"},
         .seconds = 400});
}

}  // namespace
