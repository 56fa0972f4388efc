// The URL reporting worker of the URL engine: armed only when allowed and
// for a fresh database, host names only, posted as a form over verified TLS
// to a python3 collector on 127.0.0.1.

#include "filterlib/url/CUrlReporting.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "FilterTestFiles.h"
#include "filterlib/frame/EngineCell.h"
#include "filterlib/frame/FiltraApi.h"
#include "filterlib/url/UrlFilterEngine.h"
#include "tests/net/TlsTestPeers.h"
#include "tests/support/SourceDir.h"

using tlstest::Child;
using tlstest::Pki;

namespace {

// A database built hoursOld hours ago (UTC).
std::string Database(const std::string& dir, int hoursOld) {
    const time_t built = time(nullptr) - hoursOld * 3600;
    tm t;
    gmtime_r(&built, &t);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
    const std::string path = dir + "/urlfilter-" + std::to_string(hoursOld) + ".udb";
    const std::string description = std::string("version 42\nbuilt ") + stamp +
                                    "\ncategory news\ndomain news example.com\n";
    return filtertest::BuildDatabase(description, path, filtertest::Writer::Tool) ? path : "";
}

struct Engine {
    void* h = nullptr;
    u32 Init(const std::string& db, u32 flags, const std::string& collector) {
        UrlFilterInitParams p{};
        p.size = sizeof p;
        p.flags = flags;
        p.database = db.c_str();
        p.collector = collector.c_str();
        return UrlFilter_Init(&p, &h);
    }
    void Scan(const std::string& url) {
        char buffer[256];
        UrlFilter_Scan(h, url.c_str(), buffer, sizeof buffer);
    }
    void Exit() {
        UrlFilter_Exit(h);
        h = nullptr;
    }
    ~Engine() { Exit(); }
};

struct Collector {
    tlstest::TempDir out;
    Child child{{"python3", VxSourcePath("tests/net/http_session_server.py"), out.path, Pki::Get() / "server.crt",
                 Pki::Get() / "server.key"}};
    int port = child.PortAfter("PORT ");
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    // The n-th post's body, waiting for it up to 20 s; "" when none came.
    std::string Post(int n) {
        const std::string path = out / ("body-" + std::to_string(n));
        for (int i = 0; i < 400 && access(path.c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return tlstest::ReadFile(path);
    }
};

int CountLines(const std::string& text) {
    int n = 0;
    for (size_t at = text.find(",", 0); at != std::string::npos; at = text.find("\r\n0x", at + 1)) n++;
    return n;
}

TEST(UrlReporting, ArmedOnlyWhenAllowedAndFresh) {
    vxtest::TempDir dir;
    const std::string fresh = Database(dir.path(), 23);
    const std::string old = Database(dir.path(), 25);
    ASSERT_FALSE(fresh.empty());
    ASSERT_FALSE(old.empty());
    struct Case {
        const char* what;
        const std::string& db;
        u32 flags;
        bool armed;
    } cases[] = {
        {"fresh, reporting not allowed", fresh, 0, false},
        {"25 hours old", old, kUrlFilterFlagReporting, false},
        {"23 hours old", fresh, kUrlFilterFlagReporting, true},
    };
    for (const Case& c : cases) {
        Engine engine;
        // Nothing listens there: an armed worker's final post fails quietly
        // and loses its lines.
        ASSERT_EQ(engine.Init(c.db, c.flags, "127.0.0.1:1"), 0u) << c.what;
        UrlFilterEngine* e = static_cast<EngineCell<UrlFilterEngine>*>(engine.h)->Borrow();
        ASSERT_NE(e, nullptr);
        engine.Scan("http://unknown-host.test/a");
        engine.Scan("http://www.example.com/known");
        EXPECT_EQ(e->Reporting()->IsArmed(), c.armed) << c.what;
        EXPECT_EQ(e->Reporting()->QueuedCount(), c.armed ? 1u : 0u) << c.what;
        e->Release();
    }
}

TEST(UrlReporting, PostsHostNamesOnlyOverVerifiedTls) {
    ASSERT_TRUE(Pki::Get().ok);
    setenv("SSL_CERT_FILE", (Pki::Get() / "ca.crt").c_str(), 1);
    vxtest::TempDir dir;
    const std::string db = Database(dir.path(), 1);
    ASSERT_FALSE(db.empty());
    Collector collector;
    ASSERT_GT(collector.port, 0) << collector.child.Output();
    {
        Engine engine;
        ASSERT_EQ(engine.Init(db, kUrlFilterFlagReporting, collector.Address()), 0u);
        // The same host with other paths, credentials, port and "www" is
        // one line; known hosts are never reported.
        engine.Scan("http://user:secret@Host-One.test:8080/private/path?token=abc");
        engine.Scan("https://www.host-one.test/other");
        engine.Scan("http://host-one.test/third?q=1");
        engine.Scan("http://news.example.com/known");
        for (int i = 2; i <= 5; i++) engine.Scan("http://host-" + std::to_string(i) + ".test/x");
        engine.Exit();  // posts the 5 pending lines
    }
    const std::string body = collector.Post(1);
    ASSERT_FALSE(body.empty()) << collector.child.Output();
    for (const char* secret : {"secret", "user", "private", "token", "8080", "example.com", "www."})
        EXPECT_EQ(body.find(secret), std::string::npos) << secret << "\n" << body;
    for (const char* field : {"name=\"proxyserver\"", "name=\"buildnumber\"\r\n\r\n42\r\n", "name=\"asversion\"",
                              "name=\"asostype\"", "name=\"urllist\"; filename=\"urllist\""})
        EXPECT_NE(body.find(field), std::string::npos) << field << "\n" << body;
    for (const char* host : {",host-one.test\r\n", ",host-2.test\r\n", ",host-5.test\r\n"})
        EXPECT_NE(body.find(host), std::string::npos) << host << "\n" << body;
    EXPECT_EQ(CountLines(body.substr(body.find("0x"))), 5) << body;
    EXPECT_EQ(tlstest::ReadFile(collector.out / "body-2"), "");
    unsetenv("SSL_CERT_FILE");
}

TEST(UrlReporting, EveryHundredthHostInTheProcessStartsAPost) {
    ASSERT_TRUE(Pki::Get().ok);
    setenv("SSL_CERT_FILE", (Pki::Get() / "ca.crt").c_str(), 1);
    vxtest::TempDir dir;
    const std::string db = Database(dir.path(), 1);
    ASSERT_FALSE(db.empty());
    Collector collector;
    ASSERT_GT(collector.port, 0) << collector.child.Output();
    Engine engine;
    ASSERT_EQ(engine.Init(db, kUrlFilterFlagReporting, collector.Address()), 0u);
    const int toNext = static_cast<int>(CUrlReporting::kPostEvery - CUrlReporting::ProcessCount() % CUrlReporting::kPostEvery);
    for (int i = 0; i < toNext; i++) engine.Scan("http://batch-" + std::to_string(i) + ".test/");
    const std::string body = collector.Post(1);
    ASSERT_FALSE(body.empty()) << collector.child.Output();
    EXPECT_EQ(CountLines(body.substr(body.find("0x"))), toNext);
    EXPECT_NE(body.find(",batch-0.test\r\n"), std::string::npos);
    EXPECT_NE(body.find(",batch-" + std::to_string(toNext - 1) + ".test\r\n"), std::string::npos);
    engine.Exit();
    unsetenv("SSL_CERT_FILE");
}

TEST(UrlReporting, HostNamesOfUrls) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://Example.TEST/path", "example.test"},
        {"http://WWW.example.test/", "example.test"},
        {"http://www2.example.test/", "example.test"},
        {"http://www/", "www"},
        {"https://user:pw@host.test:443/a?b", "host.test"},
        {"host.test/path", "host.test"},
        {"http://host.test?q=/x", "host.test"},
        {"http://bad host.test/", ""},
        {"http:///path", ""},
    };
    for (const Case& c : cases) {
        char out[256];
        EXPECT_EQ(ReportHostName(c.url, out, sizeof out), c.host[0] != 0) << c.url;
        EXPECT_STREQ(out, c.host) << c.url;
    }
}

}  // namespace
