// Every view of the administration GUI in a real browser: the built service
// runs in a network namespace of its own, and views_browser.mjs opens each
// view of the menu and the entry forms of its lists in Debian's chromium
// from inside that namespace; its exit status and output decide.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "webapi/WebApiProgram.h"

namespace {

TEST(ViewsBrowser, EveryViewOpensWithItsTexts) {
    const char* chromiumSetting = getenv("VX_CHROMIUM");
    const std::string chromium = chromiumSetting != nullptr ? chromiumSetting : "/usr/bin/chromium";
    if (access(VX_NODE, X_OK) != 0) GTEST_SKIP() << "node is not installed";
    if (access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << chromium << " is not installed";
    const fs::path webgui = fs::path(VxSourceDir()) / "tests" / "webgui";
    ASSERT_TRUE(fs::exists(webgui / "node_modules" / "playwright-core" / "package.json"))
        << "playwright-core is missing: run vx_fetch_npm_packages of tools/install-deps.sh";

    RunningService s;
    if (!s.Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(s.child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << s.child.text;

    // The administrator's session that the browser uses.
    const HttpAnswer login = Curl(s.child.pid, {"-H", "Content-Type: application/json", "-d",
                                                std::string(R"({"username":"root","password":")") + kPassword + "\"}",
                                                "https://127.0.0.1:443/api/login"});
    const std::string cookie = CookieOf(login);
    ASSERT_FALSE(cookie.empty()) << login.head << login.body;

    setenv("VX_GUI_URL", "https://127.0.0.1:443/", 1);
    setenv("VX_GUI_SESSION", cookie.substr(cookie.find('=') + 1).c_str(), 1);
    setenv("VX_CHROMIUM", chromium.c_str(), 1);
    setenv("VX_MODEL_DUMP", VX_MODEL_DUMP, 1);
    setenv("VX_RICH_CONFIG", (fs::path(VxSourceDir()) / "tests/webapi/golden/rich_sample.conf").c_str(), 1);
    // The browser's profile and caches stay in the test's tree.
    setenv("HOME", s.tree.dir.path.c_str(), 1);
    Child browser;
    StartCommand(&browser, {VX_NODE, (webgui / "views" / "views_browser.mjs").string()}, s.child.pid);
    const int status = browser.WaitExit(400);
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(passed) << "browser script status " << status << "\n" << browser.text;
    if (passed) std::cout << browser.text;
}

}  // namespace
