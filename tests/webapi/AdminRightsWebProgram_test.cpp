// The built service program in a network namespace of its own, through its
// web API as a read-only account would use it: no configuration download,
// no support archive, no secret in the model, no change of any state (its
// own session's copy of the configuration included); and the TLS suites
// that the listener offers, asked for by the openssl command line.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "WebApiProgram.h"

namespace {

void Replace(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// An installation with secrets in its configuration ("Zq9-" values), a
// read account "reader" and root with its password, the service started in
// its own namespace.
struct ReaderService {
    InstallTree tree;
    Child child;
    bool isolated = false;

    bool Start() {
        std::string conf = tree.Read("conf/vigilox.conf");
        Replace(conf, "\t\tAUTH_PASS\r\n", "\t\tAUTH_PASS Zq9-Upstream\r\n");
        Replace(conf, "authldapbindpassword\r\n", "authldapbindpassword Zq9-Ldap\r\n");
        Replace(conf, "\t<USER_ROOT>\r\n",
                "\t<USER_READER>\r\n\t\tAUTH system\r\n\t\tRIGHTS read\r\n\t</USER_READER>\r\n\t<USER_ROOT>\r\n");
        InstallTree::WriteText(tree.dir.path / "conf" / "vigilox.conf", conf);
        {
            InternalUserStore store;
            store.SetDirectory((tree.dir.path / "conf/").c_str());
            if (!store.SetPassword("reader", "Read3r-pass")) return false;
            if (!store.SetPassword("root", kPassword)) return false;
        }
        StartIsolated(&child, "/", false);
        if (!child.WaitFor("Remote-Manager listening on 127.0.0.1:15639")) return false;
        const std::string pid = std::to_string(child.pid);
        isolated = fs::read_symlink("/proc/self/ns/net") != fs::read_symlink("/proc/" + pid + "/ns/net");
        return !isolated || child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443");
    }
    ~ReaderService() {
        if (child.pid > 0) {
            kill(child.pid, SIGTERM);
            child.WaitExit();
        }
    }
};

TEST(AdminRightsWebProgram, ReadAccountGetsNoSecretAndTlsIsForwardSecretAeadOnly) {
    ReaderService s;
    ASSERT_TRUE(s.Start()) << s.child.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    const pid_t pid = s.child.pid;
    const std::string base = "https://127.0.0.1:443";

    HttpAnswer login = Curl(pid, {"-d", "username=reader&password=Read3r-pass", base + "/api/login"});
    EXPECT_EQ(login.body, R"({"rights":"read","username":"reader"})") << login.head;
    const std::string cookie = CookieOf(login);
    ASSERT_FALSE(cookie.empty()) << login.head;
    // Refused as every other call of the account, with the reason: a 401
    // would tell the console that the session has ended.
    const std::string readOnly =
        R"({"msg":"ConfigurationNotApplied","params":["The account reader has read rights only"]})";
    for (const char* path : {"/api/info/supportzip", "/api/info/config"}) {
        HttpAnswer a = Curl(pid, {"-b", cookie, base + path});
        EXPECT_EQ(a.status, "HTTP/1.1 530 Configuration not applied") << path << "\n" << a.head;
        EXPECT_EQ(a.body, readOnly) << path;
    }
    HttpAnswer check = Curl(pid, {"-b", cookie, "-H", "Content-Type: application/json", "--data-binary",
                                  R"({"url":"ldap://127.0.0.1:1/","user":"a","password":"b"})",
                                  base + "/api/command/ldap/checkauth"});
    EXPECT_EQ(check.status, "HTTP/1.1 530 Configuration not applied") << check.head;
    EXPECT_EQ(check.body, readOnly);
    HttpAnswer stillIn = Curl(pid, {"-b", cookie, base + "/api/info/login"});
    EXPECT_EQ(stillIn.status, "HTTP/1.1 200 Ok") << "the session goes on\n" << stillIn.head;
    HttpAnswer model = Curl(pid, {"-b", cookie, base + "/api/config"});
    EXPECT_EQ(model.status, "HTTP/1.1 200 Ok") << model.head;
    EXPECT_EQ(model.body.find("Zq9-"), std::string::npos);
    EXPECT_NE(model.body.find("********"), std::string::npos);

    // TLS 1.2 with static-RSA key exchange or CBC is refused; ECDHE with
    // AES-GCM or ChaCha20-Poly1305, and TLS 1.3, are served.
    struct Case {
        std::vector<std::string> options;
        bool served;
    } cases[] = {
        {{"-tls1_2", "-cipher", "AES128-SHA:AES256-SHA256:AES128-GCM-SHA256:AES256-GCM-SHA384"}, false},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA"}, false},
        {{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, false},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384"}, true},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
        {{"-tls1_3"}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:443", "-brief"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        Child client;
        StartCommand(&client, argv, pid);
        const int status = client.WaitExit(120);
        const std::string joined = c.options.back();
        EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.served) << joined << "\n" << client.text;
        EXPECT_EQ(client.text.find("CONNECTION ESTABLISHED") != std::string::npos, c.served)
            << joined << "\n" << client.text;
    }
}

// One request that changes state, as curl arguments after the cookie.
struct Change {
    const char* what;
    std::vector<std::string> args;
    // What a read of this path shows must not change when the change is
    // refused, and must when it is made; null for a change that is checked
    // on the service's own files instead.
    const char* view;
    // The status line a write account gets; null when the test does not
    // send it as one (a restart would end the test's service).
    const char* writerStatus;
};

std::vector<std::string> Json(const char* method, const std::string& url, const char* body) {
    std::vector<std::string> args = {"-X", method, "-H", "Content-Type: application/json", url};
    if (body != nullptr) args.insert(args.end() - 1, {"--data-binary", body});
    return args;
}

TEST(AdminRightsWebProgram, ReadAccountChangesNothingThatWriteAccountCan) {
    ReaderService s;
    ASSERT_TRUE(s.Start()) << s.child.text;
    if (!s.isolated) GTEST_SKIP() << "no network namespace of its own for the program";
    const pid_t pid = s.child.pid;
    const std::string base = "https://127.0.0.1:443";
    const std::string conf = s.tree.Read("conf/vigilox.conf");
    const std::string users = s.tree.Read("conf/vxpasswd");
    const fs::path upload = s.tree.dir.path / "upload.conf";
    InstallTree::WriteText(upload, conf + "# uploaded\r\n");

    const Change changes[] = {
        {"settings save", Json("POST", base + "/api/config/wccp", R"({"designated":true})"), "/api/config/wccp",
         "HTTP/1.1 200 Ok"},
        {"user added", Json("PUT", base + "/api/config/remotemanager/users/mallory", R"({"rights":{"write":true}})"),
         "/api/config/remotemanager/users", "HTTP/1.1 200 Ok"},
        {"own rights raised", Json("POST", base + "/api/config/remotemanager/users/reader", R"({"rights":{"write":true}})"),
         "/api/config/remotemanager/users", "HTTP/1.1 200 Ok"},
        {"user deleted", Json("DELETE", base + "/api/config/remotemanager/users/reader", nullptr),
         "/api/config/remotemanager/users", "HTTP/1.1 200 Ok"},
        {"commit", Json("POST", base + "/api/info/config/commit", nullptr), nullptr,
         "HTTP/1.1 231 Configuration is active"},
        {"password set", Json("POST", base + "/api/info/password", R"({"user":"spare","password":"Sp4re-pass"})"),
         nullptr, "HTTP/1.1 230 Password successfully changed"},
        // An existing path: the read account hears about its rights, not
        // about what exists.
        {"password put", Json("PUT", base + "/api/info/password", R"({"user":"spare","password":"Sp4re-pass"})"),
         nullptr, "HTTP/1.1 409 Object already exists"},
        {"update run", Json("POST", base + "/api/command/server/update", nullptr), nullptr,
         "HTTP/1.1 231 Update is already running"},
        {"restart", Json("POST", base + "/api/command/server/restart", nullptr), nullptr, nullptr},
        {"configuration upload",
         {"-H", "X-Requested-With: XMLHttpRequest", "-H", "Content-Type: text/plain", "--data-binary",
          "@" + upload.string(), base + "/api/info/config"},
         nullptr, "HTTP/1.1 200 Ok"},
        {"built-in configuration", Json("POST", base + "/api/info/config/default", nullptr), nullptr,
         "HTTP/1.1 200 Ok"},
    };
    auto logIn = [&](const char* form) {
        HttpAnswer login = Curl(pid, {"-d", form, base + "/api/login"});
        EXPECT_EQ(login.status, "HTTP/1.1 200 Ok") << login.head;
        return CookieOf(login);
    };
    auto send = [&](const std::string& cookie, const Change& c) {
        std::vector<std::string> args = {"-b", cookie};
        args.insert(args.end(), c.args.begin(), c.args.end());
        return Curl(pid, args);
    };
    auto view = [&](const std::string& cookie, const char* path) {
        HttpAnswer a = Curl(pid, {"-b", cookie, base + path});
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << path << "\n" << a.head;
        return a.body;
    };

    // Every change of the read account gets the answer of its commit and
    // leaves what it would change as it was.
    const std::string reader = logIn("username=reader&password=Read3r-pass");
    ASSERT_FALSE(reader.empty());
    std::map<std::string, std::string> before;
    for (const Change& c : changes)
        if (c.view != nullptr) before[c.view] = view(reader, c.view);
    for (const Change& c : changes) {
        HttpAnswer a = send(reader, c);
        EXPECT_EQ(a.status, "HTTP/1.1 530 Configuration not applied") << c.what << "\n" << a.head;
        EXPECT_EQ(a.body, R"({"msg":"ConfigurationNotApplied","params":["The account reader has read rights only"]})")
            << c.what;
        if (c.view != nullptr) {
            EXPECT_EQ(view(reader, c.view), before[c.view]) << c.what;
        }
    }
    // Reading and keeping the session alive still work.
    EXPECT_EQ(Curl(pid, {"-b", reader, "-X", "POST", "-H", "Content-Type: application/json",
                         base + "/api/command/server/noop"}).status,
              "HTTP/1.1 200 Ok");
    EXPECT_EQ(s.tree.Read("conf/vigilox.conf"), conf);
    EXPECT_EQ(s.tree.Read("conf/vxpasswd"), users);
    EXPECT_EQ(kill(pid, 0), 0);

    // An administrator logging in afterwards reads the old values, and the
    // same changes of that write account are made.
    const std::string admin = logIn((std::string("username=root&password=") + kPassword).c_str());
    ASSERT_FALSE(admin.empty());
    for (const auto& [path, text] : before) EXPECT_EQ(view(admin, path.c_str()), text) << path;
    for (const Change& c : changes) {
        if (c.writerStatus == nullptr) continue;
        const std::string old = c.view != nullptr ? view(admin, c.view) : "";
        HttpAnswer a = send(admin, c);
        EXPECT_EQ(a.status, c.writerStatus) << c.what << "\n" << a.head << a.body;
        if (c.view != nullptr) {
            EXPECT_NE(view(admin, c.view), old) << c.what;
        }
    }
    EXPECT_NE(s.tree.Read("conf/vigilox.conf"), conf);
    EXPECT_NE(s.tree.Read("conf/vxpasswd"), users);
}

}  // namespace
