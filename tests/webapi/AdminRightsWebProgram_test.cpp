// The built service program in a network namespace of its own, through its
// web API as a read-only account would use it: no configuration download,
// no support archive, no secret in the model; and the TLS suites that the
// listener offers, asked for by the openssl command line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WebApiProgram.h"

namespace {

void Replace(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// An installation with secrets in its configuration ("Zq9-" values) and a
// read account "reader", the service started in its own namespace.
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
    for (const char* path : {"/api/info/supportzip", "/api/info/config"}) {
        HttpAnswer a = Curl(pid, {"-b", cookie, base + path});
        EXPECT_EQ(a.status, "HTTP/1.1 401 Not authorized") << path << "\n" << a.head;
        EXPECT_EQ(a.body, R"({"msg":"NotAuthorized","params":[]})") << path;
    }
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

}  // namespace
