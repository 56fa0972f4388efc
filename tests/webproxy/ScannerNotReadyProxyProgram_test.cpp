// A service whose virus engine cannot load (its signature database moved
// away) still answers every request within a bound: what the rules deny
// with its block, what would need a scan as the not-scanned policy says.
// Once the database is back and reloaded, downloads are scanned again.

#include <chrono>

#include "ProxyWithOrigin.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous for a loaded machine under the sanitizers; a request held for
// the engine would never be answered.
constexpr auto kAnswerBound = std::chrono::seconds(30);

int NotReadyStatusOf(const std::string& text) {
    if (text.compare(0, 5, "HTTP/") != 0 || text.size() < 12) return 0;
    return atoi(text.c_str() + 9);
}

const char kDenyRule[] =
    "<ACCESS>\n<PERMISSIONS>\n<permission_all>\n<URLS>\n100 deny url http://127.0.0.1:18080/files/denied\n"
    "</URLS>\n</permission_all>\n</PERMISSIONS>\n</ACCESS>\n";

struct Timed {
    std::string answer;
    Clock::duration took;
};

Timed ScannerNotReadyProxyGet(ProxyWithOrigin& proxy, const std::string& path) {
    const auto sent = Clock::now();
    std::string answer = proxy.Raw("GET " + proxy.Url(path) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    return {answer, Clock::now() - sent};
}

// Moves the installation's signature database aside; its path.
fs::path MoveDatabaseAside(ProxyWithOrigin& proxy) {
    const fs::path aside = proxy.tree.dir.path / "Q7Sigs.vdb.aside";
    fs::rename(proxy.tree.dir.path / "zorvekq7" / "Q7Sigs.vdb", aside);
    return aside;
}

}  // namespace

TEST(ScannerNotReadyProxyProgram, RequestsAreAnsweredAndScannedOnceTheDatabaseIsBack) {
    ProxyWithOrigin proxy(kDenyRule);
    proxy.AddFile("denied", "denied content\n");
    proxy.AddFile("clean.txt", "clean content\n");
    proxy.AddFile("eicar.com", kEicar);
    const fs::path aside = MoveDatabaseAside(proxy);
    proxy.Start();

    // The rules need no engine: the denied target gets its block.
    const Timed denied = ScannerNotReadyProxyGet(proxy, "/files/denied");
    EXPECT_LT(denied.took, kAnswerBound);
    EXPECT_EQ(NotReadyStatusOf(denied.answer), 403) << denied.answer.substr(0, 600);
    EXPECT_EQ(denied.answer.find("denied content"), std::string::npos) << denied.answer;
    EXPECT_EQ(denied.answer.find("scanner not ready"), std::string::npos) << denied.answer;

    // What the rules allow cannot be scanned: the factory policy refuses it,
    // clean or not, and the page says why.
    for (const char* path : {"/files/clean.txt", "/files/eicar.com"}) {
        const Timed allowed = ScannerNotReadyProxyGet(proxy, path);
        EXPECT_LT(allowed.took, kAnswerBound) << path;
        EXPECT_NE(allowed.answer.find("scanner not ready"), std::string::npos) << path << "\n" << allowed.answer;
        EXPECT_EQ(allowed.answer.find("clean content"), std::string::npos) << path;
        EXPECT_EQ(allowed.answer.find(kEicar), std::string::npos) << path;
    }

    // The database back and reloaded: the engine loads at once, and
    // downloads are scanned again.
    fs::rename(aside, proxy.tree.dir.path / "zorvekq7" / "Q7Sigs.vdb");
    kill(proxy.program.pid, 35);
    ASSERT_TRUE(proxy.program.WaitFor("service cmd 131")) << proxy.program.text;
    ASSERT_TRUE(proxy.program.WaitFor("Scanner-init finished", 45)) << proxy.program.text;
    const Timed clean = ScannerNotReadyProxyGet(proxy, "/files/clean.txt");
    EXPECT_EQ(NotReadyStatusOf(clean.answer), 200) << clean.answer.substr(0, 600);
    EXPECT_NE(clean.answer.find("clean content"), std::string::npos) << clean.answer;
    const Timed infected = ScannerNotReadyProxyGet(proxy, "/files/eicar.com");
    EXPECT_EQ(infected.answer.find(kEicar), std::string::npos) << infected.answer;
    EXPECT_EQ(infected.answer.find("scanner not ready"), std::string::npos) << infected.answer;
    EXPECT_NE(NotReadyStatusOf(infected.answer), 200) << infected.answer.substr(0, 600);
    proxy.Stop();
    const std::string log = proxy.ProxyLog();
    EXPECT_NE(log.find("Scanner not ready: 'http://127.0.0.1:18080/files/clean.txt' refused not scanned"),
              std::string::npos)
        << log;
}

// With "recabortfilebad no" what cannot be scanned is relayed, and the
// proxy log says so.
TEST(ScannerNotReadyProxyProgram, PolicyRelaysNotScannedWhenSetSo) {
    ProxyWithOrigin proxy(std::string("<SCANNER>\nrecabortfilebad no\n</SCANNER>\n") + kDenyRule);
    proxy.AddFile("denied", "denied content\n");
    proxy.AddFile("clean.txt", "clean content\n");
    MoveDatabaseAside(proxy);
    proxy.Start();

    const Timed denied = ScannerNotReadyProxyGet(proxy, "/files/denied");
    EXPECT_LT(denied.took, kAnswerBound);
    EXPECT_EQ(NotReadyStatusOf(denied.answer), 403) << denied.answer.substr(0, 600);
    const Timed clean = ScannerNotReadyProxyGet(proxy, "/files/clean.txt");
    EXPECT_LT(clean.took, kAnswerBound);
    EXPECT_EQ(NotReadyStatusOf(clean.answer), 200) << clean.answer.substr(0, 600);
    EXPECT_NE(clean.answer.find("clean content"), std::string::npos) << clean.answer;
    proxy.Stop();
    const std::string log = proxy.ProxyLog();
    EXPECT_NE(log.find("Scanner not ready: 'http://127.0.0.1:18080/files/clean.txt' relayed not scanned"),
              std::string::npos)
        << log;
}
