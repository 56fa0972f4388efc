// Sessions against the server module's listener: greeting, dispatch and
// privileges, LOGIN with its rules, the write lock, the throttle, TLS, and
// a remote peer over a socket pair (the session limits: SessionLimits_test).

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RemoteManagerFixture.h"
#include "support/CommandOutput.h"
#include "remotemgr/RemoteManager.h"
#include "remotemgr/RemoteManagerServer.h"
#include "service/log/FZvLogD.h"

namespace {

using rmtest::LineClient;
using rmtest::ServerTest;

const char* const kInsufficient = "501 Syntax error in parameters or arguments; Insufficient privileges";
const char* const kSyntax = "501 Syntax error in parameters or arguments";

TEST_F(ServerTest, GreetingDispatchAndPrivileges) {
    LineClient c;
    ASSERT_TRUE(c.Connect(port));
    EXPECT_EQ(c.Read(), "220 ZORVEK Kestrane Remote-Manager for localhost");
    struct Step {
        const char* line;
        const char* answer;
    } steps[] = {
        {"NOOP", kInsufficient},
        {"", kSyntax},
        {"BOGUS word", kSyntax},
        {"READ NOTHING", kSyntax},
        {"GUIVERSION", kSyntax},
        {"GUIVERSION 1.8.0", "531 1.9.0 required"},
        {"LOGIN admin Secret-1", kInsufficient},
        {"   GUIVERSION   1.9.7  ", "231 1.9.0 is compatible"},
        {"LOGIN admin", kSyntax},
        {"LOGIN admin wrong", "530 Not logged in, authentication failed"},
        {"login admin Secret-1", "230 write Logged in"},
        {"STARTTLS", kInsufficient},
        {"GUIVERSION 1.9.0", kInsufficient},
    };
    for (const Step& step : steps) EXPECT_EQ(c.Ask(step.line), step.answer) << "after \"" << step.line << "\"";
    std::string noop = c.Ask("NOOP");
    EXPECT_EQ(noop.substr(0, 4), "231 ");
    EXPECT_EQ(noop.substr(noop.size() - 3), " OK");
    EXPECT_EQ(c.Ask("QUIT"), "<closed>");
}

TEST_F(ServerTest, LinesSentAtOnceAreAllAnswered) {
    LineClient c;
    ASSERT_TRUE(c.Connect(port));
    c.Read();
    c.Send("GUIVERSION 1.9.0\r\nLOGIN admin wrong\r\nLOGIN reader Secret-3\r\nNOOP");
    EXPECT_EQ(c.Read(), "231 1.9.0 is compatible");
    EXPECT_EQ(c.Read(), "530 Not logged in, authentication failed");
    EXPECT_EQ(c.Read(), "230 read Logged in");
    EXPECT_EQ(c.Read().substr(0, 4), "231 ");
}

TEST_F(ServerTest, LoginRulesOfTheUserSections) {
    struct Case {
        const char* webapi;  // announced address, or null
        const char* user;
        const char* password;
        const char* answer;
    } cases[] = {
        {nullptr, "reader", "Secret-3", "230 read Logged in"},
        {nullptr, "writeonly", "Secret-4", "530 Not logged in, authentication failed"},  // write alone
        {nullptr, "faraway", "Secret-5", "530 Not logged in, authentication failed"},    // not from here
        {"192.168.7.9", "faraway", "Secret-5", "230 read Logged in"},  // the announced address counts
        {"192.168.8.9", "faraway", "Secret-5", "530 Not logged in, authentication failed"},
        {nullptr, "nobody", "x", "530 Not logged in, authentication failed"},
        {nullptr, "a/b", "x", "530 Not logged in, authentication failed"},
    };
    for (const Case& k : cases) {
        LineClient c;
        ASSERT_TRUE(c.Connect(port));
        c.Read();
        if (k.webapi != nullptr) {
            EXPECT_EQ(c.Ask(std::string("WEBAPI ") + k.webapi), "231 is compatible");
        } else {
            EXPECT_EQ(c.Ask("GUIVERSION 1.9.0"), "231 1.9.0 is compatible");
        }
        EXPECT_EQ(c.Ask(std::string("LOGIN ") + k.user + " " + k.password), k.answer) << k.user;
    }
    LineClient c;
    ASSERT_TRUE(c.Connect(port));
    c.Read();
    EXPECT_EQ(c.Ask("WEBAPI 0.0.0.0"), kSyntax);
    EXPECT_EQ(c.Ask("WEBAPI 300.1.1.1"), kSyntax);
    EXPECT_EQ(c.Ask("WEBAPI"), kSyntax);
    for (const char* proof : {"uid", "uid x1", "uid 1 2", "unproven x", "root", "uid 12345678901"})
        EXPECT_EQ(c.Ask(std::string("WEBAPI 10.1.1.1 ") + proof), kSyntax) << proof;
}

TEST_F(ServerTest, SecondWriterGetsTheHolderAndTheLockIsFreedWithTheSession) {
    auto login = [&](LineClient& c, const char* address, const char* user, const char* password) {
        c.Read();
        EXPECT_EQ(c.Ask(std::string("WEBAPI ") + address), "231 is compatible");
        return c.Ask(std::string("LOGIN ") + user + " " + password);
    };
    auto first = std::make_unique<LineClient>();
    ASSERT_TRUE(first->Connect(port));
    const long long before = static_cast<long long>(time(nullptr));
    EXPECT_EQ(login(*first, "10.1.1.1", "admin", "Secret-1"), "230 write Logged in");
    const long long after = static_cast<long long>(time(nullptr));
    LineClient second;
    ASSERT_TRUE(second.Connect(port));
    // The holder, its address and since when it holds the lock.
    const std::string locked = login(second, "10.2.2.2", "second", "Secret-2");
    long long since = 0;
    char tail[32] = {};
    ASSERT_EQ(sscanf(locked.c_str(), "230 write_locked admin 10.1.1.1 %lld %31[^\n]", &since, tail), 2) << locked;
    EXPECT_STREQ(tail, "Logged in");
    EXPECT_GE(since, before);
    EXPECT_LE(since, after);
    // A logged-in session cannot log in again (LOGIN needs the GUI state).
    EXPECT_EQ(first->Ask("LOGIN admin Secret-1"), kInsufficient);
    first.reset();
    // The session ends when its connection closes; then the lock is free.
    EXPECT_TRUE(rmtest::WaitFor([&] {
        LineClient next;
        if (!next.Connect(port)) return false;
        return login(next, "10.3.3.3", "second", "Secret-2") == "230 write Logged in";
    }));
}

TEST_F(ServerTest, FailedLoginsAreSlowedNeverLockedOut) {
    using T = LoginThrottle;
    LineClient c;
    ASSERT_TRUE(c.Connect(port));
    c.Read();
    EXPECT_EQ(c.Ask("WEBAPI 10.77.0.1"), "231 is compatible");
    // Each failure of the pair waits out a longer delay than the one
    // before: the third at least four times the first one's (the password
    // check itself may take long on a loaded machine, so the answers' times
    // are bounded from below only).
    std::vector<long> ms;
    for (u32 i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.Ask("LOGIN admin guess" + std::to_string(i)), "530 Not logged in, authentication failed");
        ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count());
    }
    EXPECT_GE(ms[0], static_cast<long>(T::kFirstDelayMs) - 20);
    EXPECT_GE(ms[2], static_cast<long>(T::kFirstDelayMs * 4) - 20);
    // A second connection of that address checks the pair only once its
    // delay has passed; the right password then logs in.
    LineClient d;
    ASSERT_TRUE(d.Connect(port));
    d.Read();
    EXPECT_EQ(d.Ask("WEBAPI 10.77.0.1"), "231 is compatible");
    EXPECT_EQ(d.Ask("LOGIN admin Secret-1"), "230 write Logged in");
}

// The service's own user logs in on the web API's connection from
// 127.0.0.1 without being held back by others' failures: its first login
// takes no longer than a second one, whose pair has no failure to wait for
// (the success clears it), beyond what a loaded machine adds to a password
// check; held back, it would wait out at least the third failure's delay.
void ExpectPromptAdminLogin(u16 port) {
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 2; ++i) {
        LineClient d;
        ASSERT_TRUE(d.Connect(port));
        d.Read();
        EXPECT_EQ(d.Ask("WEBAPI 127.0.0.1"), "231 is compatible");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(d.Ask("LOGIN admin Secret-1"), "230 write Logged in");
        took.push_back(std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(took[0], took[1] + std::chrono::milliseconds(LoginThrottle::kFirstDelayMs * 4));
}

TEST_F(ServerTest, AWebClientsLocalProofKeepsItsFailuresApart) {
    // The web API's client on this host as another user: its failures for
    // a name never hold up that name's login by the service's own users
    // from the same address.
    for (const char* proof : {" uid 65534", " unproven"}) {
        LineClient c;
        ASSERT_TRUE(c.Connect(port));
        c.Read();
        EXPECT_EQ(c.Ask(std::string("WEBAPI 127.0.0.1") + proof), "231 is compatible");
        for (u32 i = 0; i < 3; ++i)
            EXPECT_EQ(c.Ask("LOGIN admin guess" + std::to_string(i)), "530 Not logged in, authentication failed");
    }
    ExpectPromptAdminLogin(port);
}

TEST_F(ServerTest, ALocalUsersFailuresFollowItOverEveryLoopbackAddress) {
    // A user of this host picks any of 127.0.0.0/8: its failures of a name
    // slow it down the same from every address it comes from.
    using T = LoginThrottle;
    for (const char* proof : {" uid 65534", " unproven"}) {
        std::vector<long> ms;
        for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            LineClient c;
            ASSERT_TRUE(c.Connect(port));
            c.Read();
            EXPECT_EQ(c.Ask(std::string("WEBAPI ") + address + proof), "231 is compatible");
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(c.Ask("LOGIN admin guess"), "530 Not logged in, authentication failed");
            ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                             .count());
        }
        EXPECT_GE(ms[2], static_cast<long>(T::kFirstDelayMs * 4) - 20) << proof;
    }
    // The service's own user from this host is not held back.
    ExpectPromptAdminLogin(port);
    // A uid beyond 32 bits is no proof word.
    LineClient e;
    ASSERT_TRUE(e.Connect(port));
    e.Read();
    EXPECT_EQ(e.Ask("WEBAPI 127.0.0.3 uid 4294967296").substr(0, 4), "501 ");
}

// The server's end of the connection whose client end is fd: the
// descriptor of this process (the sessions run in it) whose local and peer
// addresses are the client's swapped; -1 when there is none.
int ServerEndOf(int fd) {
    sockaddr_in mine{}, theirs{};
    socklen_t length = sizeof mine;
    getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length);
    length = sizeof theirs;
    getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length);
    DIR* dir = opendir("/proc/self/fd");
    int found = -1;
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        const int candidate = atoi(entry->d_name);
        sockaddr_in local{}, peer{};
        socklen_t l1 = sizeof local, l2 = sizeof peer;
        if (candidate == fd || getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &l1) != 0 ||
            getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &l2) != 0 || local.sin_family != AF_INET)
            continue;
        if (local.sin_port == theirs.sin_port && peer.sin_port == mine.sin_port) found = candidate;
    }
    if (dir != nullptr) closedir(dir);
    return found;
}

// An answer in several writes (announcement, block, status line) leaves at
// once: the session's socket does not hold a piece back until the client
// acknowledges the one before it, which a client that asks and waits only
// does after its delayed-ACK timer (40 ms per answer).
TEST_F(ServerTest, AnswersAreNotHeldBackForTheClientsAcknowledgement) {
    LineClient c;
    ASSERT_TRUE(c.Connect(port));
    c.Read();
    EXPECT_EQ(c.Ask("WEBAPI 127.0.0.1"), "231 is compatible");
    EXPECT_EQ(c.Ask("LOGIN admin Secret-1"), "230 write Logged in");
    EXPECT_EQ(c.Ask("READ CONFIG"), "333 Transmitting tree");
    std::string line;
    do line = c.Read();
    while (line != "." && line != "<closed>");
    EXPECT_EQ(c.Read().substr(0, 4), "231 ");
    // The session is running: its end of the connection is open.
    const int server = ServerEndOf(c.Fd());
    ASSERT_GE(server, 0);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
}

TEST_F(ServerTest, ListenersFollowTheAddress) {
    auto answers = [&](const char* address) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        a.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            return false;
        }
        LineClient c(fd);
        return c.Read().rfind("220 ", 0) == 0;
    };
    RemoteManager::Server& server = RemoteManager::Server::Get();
    EXPECT_TRUE(answers("127.0.0.1"));
    EXPECT_FALSE(server.HasLoopbackListener());
    // Another address on the same port: the main listener moves and a
    // loopback listener joins it.
    WriteConfig(Section("").replace(Section("").find("IP 127.0.0.1"), 12, "IP 127.0.0.2"));
    Reload();
    EXPECT_TRUE(server.HasLoopbackListener());
    EXPECT_EQ(server.GetMainPort(), port);
    EXPECT_TRUE(answers("127.0.0.2"));
    EXPECT_TRUE(answers("127.0.0.1"));
    // Back to loopback: the extra listener goes.
    WriteConfig(Section(""));
    Reload();
    EXPECT_FALSE(server.HasLoopbackListener());
    EXPECT_TRUE(answers("127.0.0.1"));
    EXPECT_FALSE(answers("127.0.0.2"));
    EXPECT_FALSE(failedFirstSetup);
}

// A peer on another host, simulated over a socket pair: no loopback, so
// neither local privileges nor LOGIN without TLS.
TEST_F(ServerTest, RemotePeerMustStartTlsBeforeLogin) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    u32 peer = 0;
    inet_pton(AF_INET, "10.0.0.5", &peer);
    std::thread server([&] {
        RemoteManager session(pair[0], peer, 40000);
        session.Run();
    });
    RemoteManagerBase::CSslConnectionEx client;
    client.Attach(pair[1], peer, htons(15639), INVALID_HANDLE_VALUE, 20000);
    char line[RemoteManagerBase::kLineBufferSize];
    auto read = [&] {
        bool whole = true;
        i32 n = RemoteManagerBase::ReadLine(&client, line, &whole);
        return n < 0 ? std::string("<closed>") : std::string(line, n);
    };
    auto ask = [&](const char* text) {
        std::string data = std::string(text) + "\r\n";
        client.Write(data.data(), static_cast<u32>(data.size()));
        client.Flush();
        return read();
    };
    EXPECT_EQ(read(), "220 ZORVEK Kestrane Remote-Manager");
    EXPECT_EQ(ask("WEBAPI 10.0.0.9"), kInsufficient);
    EXPECT_EQ(ask("TMGVERSION 1.0.0"), kInsufficient);
    EXPECT_EQ(ask("GUIVERSION 1.9.0"), "231 1.9.0 is compatible");
    // Repeated, the refusal is logged with the other refusals, at most once
    // per interval, not once per attempt.
    const std::string log = dir + "/plain-logins.log";
    g_zvlogGlobal.OpenFile(log.c_str());
    RemoteManager::Server::Get().GetLimits().Reset();
    const u64 refusalsBefore = RemoteManager::Server::Get().GetLimits().GetRefusals();
    for (int i = 0; i < 25; i++)
        ASSERT_EQ(ask("LOGIN admin Secret-1"), "530 Not logged in, STARTTLS required") << i;
    EXPECT_EQ(RemoteManager::Server::Get().GetLimits().GetRefusals() - refusalsBefore, 25u);
    g_zvlogGlobal.OpenFile("");
    std::string logged;
    EXPECT_EQ(RunCommandOutput("cat '" + log + "'", &logged), 0);
    size_t lines = 0;
    for (size_t at = logged.find("Login without TLS refused"); at != std::string::npos;
         at = logged.find("Login without TLS refused", at + 1))
        lines++;
    EXPECT_EQ(lines, 1u) << logged;
    EXPECT_NE(logged.find("Remote-Manager[admin@10.0.0.5]: Login without TLS refused"), std::string::npos)
        << logged;
    EXPECT_EQ(ask("STARTTLS"), "220 Ready to start TLS");
    client.SetPeerCheck(nullptr, false);
    ASSERT_TRUE(client.StartTls(true, nullptr, false));
    EXPECT_EQ(ask("STARTTLS"), kSyntax);
    EXPECT_EQ(ask("LOGIN admin Secret-1"), "230 write Logged in");
    EXPECT_EQ(ask("QUIT"), "<closed>");
    client.EndSsl();
    client.Close();
    server.join();
}

}  // namespace

namespace {

// Faults the way a damaged pointer does, out of the sanitizers' null check
// so that the fault reaches the signal handler.
__attribute__((noinline, no_sanitize("undefined"))) int ReadThrough(volatile int* pointer) { return *pointer; }

bool FaultingCommand(RemoteManager&, RemoteManager::tRequest&, RemoteManager::tResponse&) {
    return ReadThrough(nullptr) == 0;
}

// A fault inside a session ends that session only: its connection closes,
// the write lock it held is free again, and the server goes on serving.
// The test runs itself in a child process that ends without the leak check:
// the guard repairs nothing, so the strings of the faulted session's frames
// stay allocated.
TEST_F(ServerTest, FaultInASessionEndsThatSessionOnly) {
    if (getenv("VX_RM_FAULT_CHILD") == nullptr) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        std::string out;
        const int status = RunCommandOutput(std::string("VX_RM_FAULT_CHILD=1 '") + self +
                                                "' --gtest_filter=ServerTest.FaultInASessionEndsThatSessionOnly 2>&1",
                                            &out);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("child done"), std::string::npos) << out;
        return;
    }
    static const bool added = RemoteManager::Commands().Add("TESTFAULT", RemoteManager::kPrivLoggedIn, FaultingCommand);
    ASSERT_TRUE(added);
    auto login = [&](LineClient& c, const char* address) {
        c.Read();
        EXPECT_EQ(c.Ask(std::string("WEBAPI ") + address), "231 is compatible");
        return c.Ask("LOGIN admin Secret-1");
    };
    for (int round = 0; round < 2; ++round) {
        LineClient faulting;
        ASSERT_TRUE(faulting.Connect(port));
        ASSERT_EQ(login(faulting, "10.1.1.1"), "230 write Logged in") << "round " << round;
        EXPECT_EQ(faulting.Ask("TESTFAULT"), "<closed>");
        // A session that ends after the fault leaves no write lock behind.
        EXPECT_TRUE(rmtest::WaitFor([&] {
            LineClient next;
            if (!next.Connect(port)) return false;
            return login(next, "10.3.3.3") == "230 write Logged in";
        })) << "round " << round;
    }
    EXPECT_TRUE(rmtest::WaitFor([] { return RemoteManager::Server::GetActiveSessions() == 0; }));
    if (!::testing::Test::HasFailure()) printf("child done\n");
    fflush(stdout);
    fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
