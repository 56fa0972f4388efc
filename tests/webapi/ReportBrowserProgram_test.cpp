// The report monitor in a real browser: the built service runs in a network
// namespace of its own with reports on and HTTP traffic imported through its
// CSV tool, and tests/webgui/report_browser.mjs drives Debian's chromium
// (headless, through playwright-core) from inside that namespace. The script
// checks that the report's chart is drawn with its numbers beside it, with
// no console error, in the monitor's frame and opened on its own; its exit
// status and output decide. Screenshots go to screenshots/ in the build
// folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "access/auth/InternalUserStore.h"
#include "BrowserScript.h"
#include "support/ServiceProgram.h"

namespace fs = std::filesystem;

namespace {

const char kReportPassword[] = "Rep-Adm1n-pass";

// Yesterday at hour (local time) as the CSV writes it.
std::string Yesterday(int hour) {
    const time_t then = time(nullptr) - 86400;
    struct tm local;
    localtime_r(&then, &local);
    local.tm_hour = hour;
    local.tm_min = 0;
    local.tm_sec = 0;
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

TEST(ReportBrowserProgram, ReportMonitorShowsChartsWithTheirNumbers) {
    const browser_script::Tools tools = browser_script::FindTools();
    if (!tools.missing.empty()) GTEST_SKIP() << tools.missing;
    ASSERT_FALSE(tools.noPlaywright) << "playwright-core is missing: run vx_fetch_npm_packages of tools/install-deps.sh";

    InstallTree tree;
    {
        std::string conf = tree.Read("conf/vigilox.conf");
        const std::string off = "\tenable no\r\n\t# size limit of the report store";
        const size_t at = conf.find(off);
        ASSERT_NE(at, std::string::npos);
        conf.replace(at, off.size(), "\tenable yes\r\n\t# size limit of the report store");
        InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf", conf);
        InternalUserStore store;
        store.SetDirectory((tree.dir.path / "conf/").c_str());
        ASSERT_TRUE(store.SetPassword("root", kReportPassword));
    }
    browser_script::WebService web;
    const browser_script::Started started = web.Start();
    if (started == browser_script::Started::kNoNamespace)
        GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_EQ(started, browser_script::Started::kReady);
    Child& service = web.child;
    ASSERT_TRUE(service.WaitFor("ReportStore initialized")) << service.text;

    // Yesterday's traffic: 311 requests passed, 25 blocked by the URL list,
    // 4 by a URL category.
    const std::string csv = "timestamp;PermissionSet;SourceIP;DestinationDomain;DestinationIP;size;HTTPstate;num\r\n" +
                            Yesterday(9) + ";permission_all;10.0.0.1;a.example.test;192.0.2.1;1000;OK;300\r\n" +
                            Yesterday(10) + ";permission_all;10.0.0.2;b.example.test;192.0.2.2;500;OK;11\r\n" +
                            Yesterday(10) + ";permission_all;10.0.0.2;c.example.test;192.0.2.3;0;BLOCKED_URL;25\r\n" +
                            Yesterday(11) + ";permission_all;10.0.0.3;d.example.test;192.0.2.4;0;BLOCKED_URLCATS;4\r\n";
    InstallTree::WriteText(tree.dir.path / "traffic.csv", csv);
    {
        Child tool;
        StartInNamespaceOf(&tool, service.pid, {g_program, "-importreportstore", "traffic.csv"});
        const int status = tool.WaitExit();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool.text << service.text;
    }

    const fs::path screenshots = fs::path(VX_PROGRAM_PATH).parent_path() / "screenshots";
    fs::create_directories(screenshots);
    for (const char* name : {"report-monitor.png", "report-standalone.png"}) fs::remove(screenshots / name);
    browser_script::ExpectScriptPasses(
        tools, "report_browser.mjs",
        {"VX_GUI_URL=https://127.0.0.1:443/", "VX_GUI_USER=root", std::string("VX_GUI_PASSWORD=") + kReportPassword,
         "VX_REPORT_NAME=HTTP_Overview",
         "VX_REPORT_VALUES=not blocked=311;blocked URL (Blacklist)=25;blocked URL categories=4",
         "VX_GUI_SCREENSHOTS=" + screenshots.string()},
        tree.dir.path, service.pid);

    for (const char* name : {"report-monitor.png", "report-standalone.png"})
        EXPECT_TRUE(fs::exists(screenshots / name)) << name;
}

}  // namespace
