// The built service with a local.conf, as the quick start makes one, through
// its web API with curl: uploads that are not a configuration (a picture,
// random bytes, fragments whose sections do not balance) are refused with
// their reason and line, the file keeps its bytes and the listeners stay;
// a real configuration still uploads. A logout sent as a GET (an image on
// another page) ends no session.

#include <fstream>
#include <random>

#include "WebApiProgram.h"
#include "support/SourceDir.h"

namespace {

std::string UploadReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void UploadWriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Whether something accepts connections on port inside the namespace of pid.
bool Accepts(pid_t pid, u16 port) {
    bool accepted = false;
    InNamespaceOf(pid, [&] {
        const int fd = ConnectLoopback(port);
        accepted = fd >= 0;
        if (fd >= 0) close(fd);
    });
    return accepted;
}

TEST(ConsoleUploadProgram, UploadsThatAreNoConfigurationAreRefusedAndChangeNothing) {
    RunningService s;
    if (!s.Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(s.child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << s.child.text;
    ASSERT_TRUE(s.child.WaitFor("Service HTTP listening on 0.0.0.0:8080")) << s.child.text;
    const pid_t pid = s.child.pid;
    const std::string base = "https://127.0.0.1:443";
    const fs::path conf = s.tree.dir.path / "conf" / "vigilox.conf";
    const std::string before = UploadReadBytes(conf);

    const HttpAnswer login = Curl(pid, {"-d", std::string("username=root&password=") + kPassword, base + "/api/login"});
    const std::string cookie = CookieOf(login);
    ASSERT_FALSE(cookie.empty()) << login.head;

    std::mt19937 random(3000);
    std::string noise;
    for (int i = 0; i < 3000; ++i) noise += static_cast<char>(random() & 0xFF);
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;  // a part of the refusal's reason
    };
    const Case cases[] = {
        {"a picture", UploadReadBytes(VxSourcePath("webapi/webgui/images/header/kestrane_mail_logo.png")),
         "holds a NUL byte: binary data, not a configuration text"},
        {"random bytes", noise, "not a configuration text"},
        {"a closing line alone", "</SERVICES>\n", "line 1: closing line </SERVICES> without an open section"},
        {"a closing line for another section", "<SERVICES>\nhttp yes\n</SERVICE>\n",
         "line 3: closing line </SERVICE> does not close section <SERVICES> of line 1"},
        {"a section never closed", "<SERVICES>\nhttp yes\n", "line 1: section <SERVICES> is never closed"},
        {"no known section", "Hello,\nthis is a letter.\n", "no section that the service reads"},
    };
    const fs::path upload = s.tree.dir.path / "upload.bin";
    for (const Case& c : cases) {
        UploadWriteBytes(upload, c.bytes);
        const HttpAnswer a = Curl(pid, {"-b", cookie, "-H", "Content-Type: text/plain", "-H",
                                        "X-Requested-With: XMLHttpRequest", "--data-binary", "@" + upload.string(),
                                        base + "/api/info/config"});
        EXPECT_EQ(a.status, "HTTP/1.1 530 Configuration not applied") << c.name << "\n" << a.head << a.body;
        EXPECT_NE(a.body.find(R"({"msg":"ConfigurationNotApplied","params":[")"), std::string::npos) << a.body;
        EXPECT_NE(a.body.find(c.reason), std::string::npos) << c.name << ": " << a.body;
        EXPECT_TRUE(UploadReadBytes(conf) == before) << c.name << ": the file changed";
    }
    // The service still runs what it ran: the proxy's listener is there,
    // and the session's text is still the file's.
    EXPECT_TRUE(Accepts(pid, 8080)) << "the HTTP proxy's listener went";
    const HttpAnswer download = Curl(pid, {"-b", cookie, base + "/api/info/config"});
    ASSERT_EQ(download.status, "HTTP/1.1 200 Ok") << download.head;
    EXPECT_NE(download.body.find("<HTTP_PROXY>"), std::string::npos);

    // A real configuration still goes in: the one just downloaded, a value
    // changed.
    std::string changed = download.body;
    const size_t port = changed.find("HTTP_PORT 8080");
    ASSERT_NE(port, std::string::npos);
    changed.replace(port, strlen("HTTP_PORT 8080"), "HTTP_PORT 8081");
    UploadWriteBytes(upload, changed);
    const HttpAnswer good = Curl(pid, {"-b", cookie, "-H", "Content-Type: text/plain", "-H",
                                       "X-Requested-With: XMLHttpRequest", "--data-binary", "@" + upload.string(),
                                       base + "/api/info/config"});
    EXPECT_EQ(good.status.substr(0, 10), "HTTP/1.1 2") << good.head << good.body;
    EXPECT_NE(UploadReadBytes(conf).find("HTTP_PORT 8081"), std::string::npos) << "the upload is not in the file";
}

TEST(ConsoleUploadProgram, ALogoutSentAsAGetEndsNoSession) {
    RunningService s;
    if (!s.Ready()) GTEST_SKIP() << "no network namespace of its own for the program";
    ASSERT_TRUE(s.child.WaitFor("Service WEBAPI-Server listening on 0.0.0.0:443")) << s.child.text;
    const pid_t pid = s.child.pid;
    const std::string base = "https://127.0.0.1:443";
    const HttpAnswer login = Curl(pid, {"-d", std::string("username=root&password=") + kPassword, base + "/api/login"});
    const std::string cookie = CookieOf(login);
    ASSERT_FALSE(cookie.empty()) << login.head;

    // What an <img> or a link of another page sends: the cookie, no script
    // headers.
    for (const char* method : {"GET", "HEAD"}) {
        const HttpAnswer a = Curl(pid, {"-b", cookie, std::string(method) == "HEAD" ? "-I" : "-G", base + "/api/logout"});
        EXPECT_EQ(a.status, "HTTP/1.1 405 Method not allowed") << method << "\n" << a.head;
        EXPECT_EQ(a.head.find("Set-Cookie"), std::string::npos) << method << "\n" << a.head;
        const HttpAnswer still = Curl(pid, {"-b", cookie, base + "/api/info/login"});
        EXPECT_EQ(still.status, "HTTP/1.1 200 Ok") << "after " << method << "\n" << still.head;
    }
    // The console's own logout ends it.
    const HttpAnswer logout = Curl(pid, {"-b", cookie, "-H", "Content-Type: application/json", "-d", "{}",
                                         base + "/api/logout"});
    EXPECT_EQ(logout.status, "HTTP/1.1 200 Ok") << logout.head;
    const HttpAnswer gone = Curl(pid, {"-b", cookie, base + "/api/info/login"});
    EXPECT_EQ(gone.status, "HTTP/1.1 401 Not authorized") << gone.head;
}

}  // namespace
