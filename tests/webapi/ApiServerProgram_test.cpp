// The built service program in a network namespace of its own: curl speaks
// HTTPS to its web API listener (login, the configuration model, a change,
// its commit, the support archive, the global log, logout). Only the
// service's own process may log in for a web API client at its remote
// manager, so sessions are tested through the listener.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "access/auth/InternalUserStore.h"
#include "WebApiProgram.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& directory) {
    std::string all;
    if (!fs::exists(directory)) return all;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream f(entry.path(), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        all += s.str();
    }
    return all;
}

TEST(ApiServerProgram, LoginReadChangeAndLogoutOverHttps) {
    RunningService s;
    if (!s.Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(s.child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << s.child.text;
    const pid_t pid = s.child.pid;
    const std::string base = "https://127.0.0.1:443";

    // Wrong credentials, and right ones in the query only: 401, no cookie.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "username=root&password=wrong", base + "/api/login"},
          std::vector<std::string>{"-X", "POST", base + "/api/login?username=root&password=" + kPassword}}) {
        HttpAnswer a = Curl(pid, args);
        EXPECT_EQ(a.status, "HTTP/1.1 401 Not authorized") << a.head;
        EXPECT_EQ(a.head.find("Set-Cookie"), std::string::npos) << a.head;
    }

    // A form login (with a charset parameter) and a JSON login: two sessions.
    HttpAnswer form = Curl(pid, {"-H", "Content-Type: application/x-www-form-urlencoded; charset=UTF-8", "-d",
                                 std::string("username=root&password=") + kPassword, base + "/api/login"});
    const std::string cookie = CookieOf(form);
    ASSERT_FALSE(cookie.empty()) << form.head << form.body;
    EXPECT_EQ(form.status, "HTTP/1.1 200 Ok") << form.head;
    EXPECT_EQ(form.body, R"({"rights":"write","username":"root"})");
    HttpAnswer json = Curl(pid, {"-H", "Content-Type: application/json", "-d",
                                 std::string(R"({"username":"root","password":")") + kPassword + "\"}",
                                 base + "/api/login"});
    const std::string second = CookieOf(json);
    ASSERT_FALSE(second.empty()) << json.head << json.body;
    EXPECT_NE(second, cookie);
    // A login with a valid cookie makes no new session.
    HttpAnswer again = Curl(pid, {"-b", cookie, "-X", "POST", base + "/api/login"});
    EXPECT_EQ(again.head.find("Set-Cookie"), std::string::npos) << again.head;

    // The model of the session, as JSON.
    HttpAnswer wccp = Curl(pid, {"-b", cookie, base + "/api/config/wccp?secret=xyz"});
    EXPECT_EQ(wccp.status, "HTTP/1.1 200 Ok") << wccp.head;
    EXPECT_NE(wccp.head.find("Content-Type: application/json\r\n"), std::string::npos) << wccp.head;
    EXPECT_NE(wccp.body.find(R"("designated":false)"), std::string::npos) << wccp.body;

    // A plain form post never reaches the model; a script's JSON does.
    HttpAnswer refused = Curl(pid, {"-b", cookie, "-d", "designated=true", base + "/api/config/wccp"});
    EXPECT_EQ(refused.status, "HTTP/1.1 400 Bad Request") << refused.head;
    HttpAnswer changed = Curl(pid, {"-b", cookie, "-H", "Content-Type: application/json", "-d",
                                    R"({"designated":true})", base + "/api/config/wccp"});
    EXPECT_EQ(changed.status, "HTTP/1.1 200 Ok") << changed.head << changed.body;
    wccp = Curl(pid, {"-b", cookie, base + "/api/config/wccp"});
    EXPECT_NE(wccp.body.find(R"("designated":true)"), std::string::npos) << wccp.body;
    // The other session has its own model.
    wccp = Curl(pid, {"-b", second, base + "/api/config/wccp"});
    EXPECT_NE(wccp.body.find(R"("designated":false)"), std::string::npos) << wccp.body;

    // Bodies up to 1048576 bytes are read (after "100 Continue"); one byte
    // more is refused before it is read.
    for (size_t size : {size_t{1048576}, size_t{1048577}}) {
        std::string body = R"({"designated":false})";
        body.append(size - body.size(), ' ');
        const fs::path file = s.tree.dir.path / ("body" + std::to_string(size));
        InstallTree::WriteText(file, body);
        HttpAnswer a = Curl(pid, {"-b", cookie, "-H", "Content-Type: application/json", "--data-binary",
                                  "@" + file.string(), base + "/api/config/wccp"});
        EXPECT_EQ(a.status, size == 1048576 ? "HTTP/1.1 200 Ok" : "HTTP/1.1 400 Bad Request") << size << a.head;
        // The refusal names the limit (an operator's upload of a large
        // file must say what is wrong with it).
        if (size > 1048576) {
            EXPECT_NE(a.body.find("1048577 bytes, more than the 1048576 bytes (1 MiB) a web API request may carry"),
                      std::string::npos)
                << a.body;
        }
    }

    // Only the lower-case name reaches the session's model.
    HttpAnswer capital = Curl(pid, {"-b", cookie, base + "/api/Config/wccp"});
    EXPECT_EQ(capital.status, "HTTP/1.1 404 Not found");
    EXPECT_EQ(capital.body, R"({"msg":"NotFound","params":["Config"]})");

    HttpAnswer missing = Curl(pid, {"-b", cookie, base + "/api/config/global2"});
    EXPECT_EQ(missing.status, "HTTP/1.1 404 Not found");
    EXPECT_EQ(missing.body, R"({"msg":"NotFound","params":["global2"]})");

    // Logout ends the one session; its cookie then gets 401.
    HttpAnswer out =
        Curl(pid, {"-b", cookie, "-H", "Content-Type: application/json", "-d", "{}", base + "/api/logout"});
    EXPECT_EQ(out.status, "HTTP/1.1 200 Ok");
    EXPECT_NE(out.head.find("Set-Cookie: value=; Path=/"), std::string::npos) << out.head;
    EXPECT_EQ(Curl(pid, {"-b", cookie, base + "/api/config/wccp"}).status, "HTTP/1.1 401 Not authorized");
    EXPECT_EQ(Curl(pid, {"-b", second, base + "/api/config/wccp"}).status, "HTTP/1.1 200 Ok");

    kill(pid, SIGTERM);
    const int status = s.child.WaitExit();
    s.child.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << s.child.text;
    // The log shows the requests, never their query or the password.
    const std::string logs = ReadAll(s.tree.dir.path / "log");
    EXPECT_NE(logs.find("/api/config/wccp"), std::string::npos);
    EXPECT_EQ(logs.find("secret=xyz"), std::string::npos);
    EXPECT_EQ(logs.find(kPassword), std::string::npos);
}

TEST(ApiServerProgram, RepeatedFailedLoginsAreSlowedButTheRightPasswordWorks) {
    RunningService s;
    if (!s.Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(s.child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << s.child.text;
    const std::string login = "https://127.0.0.1:443/api/login";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Curl(s.child.pid, {"-d", "username=root&password=guess" + std::to_string(i), login}).status,
                  "HTTP/1.1 401 Not authorized");
    // Guessing is slowed, never turned into a lock-out of the account:
    // the right password still logs in.
    HttpAnswer a = Curl(s.child.pid, {"-d", std::string("username=root&password=") + kPassword, login});
    EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << a.head;
    EXPECT_FALSE(CookieOf(a).empty()) << a.head;
}

// A session whose login the service no longer accepts (the password was
// changed and its link was cut) has ended: two requests of its page that
// race each other are both told so and why, not only the one that failed
// the login again.
TEST(ApiServerProgram, RacingRequestsOfAnEndedSessionAreAllToldWhy) {
    RunningService s;
    if (!s.Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(s.child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << s.child.text;
    const pid_t pid = s.child.pid;
    const std::string base = "https://127.0.0.1:443";
    const std::string cookie =
        CookieOf(Curl(pid, {"-d", std::string("username=root&password=") + kPassword, base + "/api/login"}));
    ASSERT_FALSE(cookie.empty());
    ASSERT_EQ(Curl(pid, {"-b", cookie, base + "/api/info/login"}).status, "HTTP/1.1 200 Ok");

    auto run = [&](std::vector<std::string> argv) {
        Child c;
        StartCommand(&c, std::move(argv), pid);
        const int status = c.WaitExit(180);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.text);
    };
    const auto changed = run({g_program, "-passwd", "root", "Changed-pass-9"});
    ASSERT_EQ(changed.first, 0) << changed.second;
    const std::string established =
        run({"ss", "-H", "-t", "-n", "state", "established", "( sport = :15639 )"}).second;
    const auto cut = run({"ss", "-K", "-t", "state", "established", "( sport = :15639 )"});
    if (cut.first != 0 || established.find("15639") == std::string::npos)
        GTEST_SKIP() << "ss -K cut no remote-manager link: " << cut.second;

    // Both requests leave at once; whichever meets the end first fails the
    // login again, the other finds the session already gone.
    Child racing[2];
    for (Child& c : racing)
        StartCommand(&c, {"curl", "-s", "-k", "-i", "--max-time", "120", "-b", cookie, base + "/api/config/wccp"},
                     pid);
    const std::string endedBody =
        R"({"msg":"NotAuthorized","params":["SessionEnded","The service no longer accepts this login"]})";
    for (Child& c : racing) {
        const int status = c.WaitExit(180);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text;
        EXPECT_EQ(c.text.substr(0, c.text.find("\r\n")), "HTTP/1.1 401 Not authorized") << c.text;
        EXPECT_EQ(c.text.substr(c.text.find("\r\n\r\n") + 4), endedBody) << c.text;
    }
    // A request after both is told the same.
    EXPECT_EQ(Curl(pid, {"-b", cookie, base + "/api/info/login"}).body, endedBody);
    // The new password logs in.
    EXPECT_FALSE(CookieOf(Curl(pid, {"-d", "username=root&password=Changed-pass-9", base + "/api/login"})).empty());
}

// local.conf is read before vigilox.conf and its keys win: a commit that
// changes such a key is answered "not fully active", naming the key, its
// section and local.conf; a commit that leaves it alone is active. (The
// commit reloads the configuration, which reads local.conf again: the key
// written here is in force from the first commit on.)
TEST(ApiServerProgram, ACommitOfAKeyThatLocalConfSetsSaysItDoesNotTakeEffect) {
    RunningService s;
    if (!s.Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(s.child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << s.child.text;
    {
        std::ofstream local(s.tree.dir.path / "conf" / "local.conf", std::ios::app);
        local << "<wccp>\ndesignated no\n</wccp>\n";
    }
    const pid_t pid = s.child.pid;
    const std::string base = "https://127.0.0.1:443";
    const std::string cookie =
        CookieOf(Curl(pid, {"-d", std::string("username=root&password=") + kPassword, base + "/api/login"}));
    ASSERT_FALSE(cookie.empty());
    auto commit = [&] {
        return Curl(pid, {"-b", cookie, "-H", "Content-Type: application/json", "-X", "POST",
                          base + "/api/info/config/commit"});
    };

    HttpAnswer changed = Curl(pid, {"-b", cookie, "-H", "Content-Type: application/json", "-d",
                                    R"({"designated":true})", base + "/api/config/wccp"});
    ASSERT_EQ(changed.status, "HTTP/1.1 200 Ok") << changed.body;
    HttpAnswer overridden = commit();
    EXPECT_EQ(overridden.status, "HTTP/1.1 232 Configuration is not active") << overridden.head << overridden.body;
    EXPECT_EQ(overridden.body,
              R"({"msg":"ConfigurationNotActive","params":["local.conf sets key 'designated' in section 'wccp', )"
              R"(and its value stays in force"]})");
    // The file holds the change all the same; the value in force is
    // local.conf's.
    EXPECT_TRUE(std::regex_search(s.tree.Read("conf/vigilox.conf"),
                                  std::regex("<WCCP>[^]*DESIGNATED[ \t]+yes", std::regex::icase)));

    // The next commit changes another key only: active.
    changed = Curl(pid, {"-b", cookie, "-H", "Content-Type: application/json", "-d", R"({"ip_address":"192.0.2.7"})",
                         base + "/api/config/wccp"});
    ASSERT_EQ(changed.status, "HTTP/1.1 200 Ok") << changed.body;
    HttpAnswer active = commit();
    EXPECT_EQ(active.status, "HTTP/1.1 231 Configuration is active") << active.head << active.body;
}

// A change committed through the web API reaches the configuration file
// and the running service; the support archive and the global log come
// over the same session, and no secret leaks on the way.
TEST(ApiServerProgram, CommitSupportArchiveAndLogOverHttps) {
    RunningService s;
    const fs::path conf = s.tree.dir.path / "conf" / "vigilox.conf";
    const char kSecret[] = "Zq9-secret-77";
    {
        std::string text = s.tree.Read("conf/vigilox.conf");
        const size_t at = text.find("ANONYMOUS_PASSWORD anonymous@example.com");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, strlen("ANONYMOUS_PASSWORD anonymous@example.com"),
                     std::string("ANONYMOUS_PASSWORD ") + kSecret);
        InstallTree::WriteText(conf, text);
    }
    if (!s.Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(s.child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << s.child.text;
    const pid_t pid = s.child.pid;
    const std::string base = "https://127.0.0.1:443";
    HttpAnswer login = Curl(pid, {"-d", std::string("username=root&password=") + kPassword, base + "/api/login"});
    const std::string cookie = CookieOf(login);
    ASSERT_FALSE(cookie.empty()) << login.head << login.body;

    // The downloaded text shows no secret.
    HttpAnswer text = Curl(pid, {"-b", cookie, base + "/api/info/config"});
    EXPECT_EQ(text.status, "HTTP/1.1 200 Ok") << text.head;
    EXPECT_NE(text.body.find("ANONYMOUS_PASSWORD"), std::string::npos);
    EXPECT_EQ(text.body.find(kSecret), std::string::npos);

    // Change, commit: the file holds the change and still the secret, and
    // the service reloads.
    HttpAnswer changed = Curl(pid, {"-b", cookie, "-H", "Content-Type: application/json", "-d",
                                    R"({"designated":true})", base + "/api/config/wccp"});
    EXPECT_EQ(changed.status, "HTTP/1.1 200 Ok") << changed.head << changed.body;
    const std::string before = s.tree.Read("conf/vigilox.conf");
    HttpAnswer commit = Curl(pid, {"-b", cookie, "-H", "Content-Type: application/json", "-X", "POST",
                                   base + "/api/info/config/commit"});
    EXPECT_EQ(commit.status.rfind("HTTP/1.1 23", 0), 0u) << commit.head << commit.body;
    EXPECT_TRUE(s.child.WaitFor("changed the configfile")) << s.child.text;
    const std::string after = s.tree.Read("conf/vigilox.conf");
    EXPECT_NE(after, before);
    EXPECT_NE(after.find(kSecret), std::string::npos) << "the commit lost the secret";
    EXPECT_TRUE(std::regex_search(after, std::regex("<WCCP>[^]*DESIGNATED[ \t]+yes", std::regex::icase)))
        << "the change is not in the file";
    EXPECT_EQ(s.tree.Read("conf/vigilox.conf~"), before);

    // The global log as text.
    HttpAnswer log = Curl(pid, {"-b", cookie, base + "/api/info/log/global"});
    EXPECT_EQ(log.status, "HTTP/1.1 200 Ok") << log.head;
    EXPECT_NE(log.head.find("Content-Type: text/plain"), std::string::npos) << log.head;
    EXPECT_NE(log.body.find("changed the configfile"), std::string::npos) << log.body.substr(0, 2000);

    // The support archive: a ZIP that unzip lists, without the secret.
    HttpAnswer zip = Curl(pid, {"-b", cookie, base + "/api/info/supportzip"});
    EXPECT_EQ(zip.status, "HTTP/1.1 200 Ok") << zip.head;
    EXPECT_NE(zip.head.find("Content-Type: application/zip"), std::string::npos) << zip.head;
    EXPECT_TRUE(std::regex_search(zip.head, std::regex("filename=\"Kestrane_support_[0-9]{8}_[0-9]{4}\\.zip\"")))
        << zip.head;
    const fs::path archive = s.tree.dir.path / "support.zip";
    InstallTree::WriteText(archive, zip.body);
    const std::string list = "unzip -l '" + archive.string() + "'";
    FILE* p = popen(list.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string listing;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) listing.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << listing;
    EXPECT_NE(listing.find("vigilox.conf"), std::string::npos) << listing;
    const std::string grep = "unzip -p '" + archive.string() + "' | grep -c -- '" + kSecret + "'";
    p = popen(grep.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string count;
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) count.append(buffer, n);
    pclose(p);
    EXPECT_EQ(count, "0\n") << "the support archive holds the secret";
}

}  // namespace
