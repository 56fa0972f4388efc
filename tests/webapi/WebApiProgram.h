#pragma once
// The built service program with its web API listener, for program tests:
// an installation tree of its own where root has a known password, started
// in a network namespace of its own, and curl run in that namespace.

#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "access/auth/InternalUserStore.h"
#include "support/ServiceProgram.h"

namespace {

const char kPassword[] = "Adm1n-pass";

struct HttpAnswer {
    std::string status;
    std::string head;
    std::string body;
};

// Runs curl in the namespace of pid against the web API; the last answer
// (after any "100 Continue").
HttpAnswer Curl(pid_t pid, std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-k", "-i", "--max-time", "120"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c;
    StartCommand(&c, argv, pid);
    const int status = c.WaitExit(180);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << c.text;
    HttpAnswer a;
    std::string text = c.text;
    while (text.rfind("HTTP/1.1 100", 0) == 0) text.erase(0, text.find("\r\n\r\n") + 4);
    const size_t end = text.find("\r\n\r\n");
    a.head = text.substr(0, end == std::string::npos ? text.size() : end + 4);
    a.status = text.substr(0, text.find("\r\n"));
    if (end != std::string::npos) a.body = text.substr(end + 4);
    return a;
}

std::string CookieOf(const HttpAnswer& a) {
    std::smatch m;
    static const std::regex cookie("Set-Cookie: value=([0-9a-f]{32}); Path=/; HttpOnly; Secure; SameSite=Strict\r\n");
    return std::regex_search(a.head, m, cookie) ? "value=" + m[1].str() : "";
}

struct RunningService {
    InstallTree tree;
    Child child;
    std::string remoteManagerAt;
    // configure (may be null) changes the installation before the start;
    // the remote manager is awaited at remoteManagerAt.
    explicit RunningService(void (*configure)(InstallTree&) = nullptr,
                            std::string remoteManagerAt_ = "127.0.0.1:15639")
        : remoteManagerAt(std::move(remoteManagerAt_)) {
        {
            InternalUserStore store;
            store.SetDirectory((tree.dir.path / "conf/").c_str());
            EXPECT_TRUE(store.SetPassword("root", kPassword));
        }
        // The web API's access log is on.
        InstallTree::WriteText(tree.dir.path / "conf" / "local.conf",
                               "hostname gw.example.test\n<LOG>\n<LOG_WEBAPI>\npath log/webapi\n</LOG_WEBAPI>\n</LOG>\n");
        if (configure != nullptr) configure(tree);
        StartIsolated(&child, "/", false);
    }
    // Waits for the remote manager; false (the test is skipped) when the
    // program has no network namespace of its own.
    bool Ready() {
        EXPECT_TRUE(child.WaitFor("Remote-Manager listening on " + remoteManagerAt)) << child.text;
        const std::string pid = std::to_string(child.pid);
        return fs::read_symlink("/proc/self/ns/net") != fs::read_symlink("/proc/" + pid + "/ns/net");
    }
    ~RunningService() {
        if (child.pid > 0) {
            kill(child.pid, SIGTERM);
            child.WaitExit();
        }
    }
};

}  // namespace
