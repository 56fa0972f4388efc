// How many remote-manager sessions run at once: peers that proved nothing
// get few places and a login deadline, one account holds a bounded share of
// the sessions, and every refusal says why (421) instead of closing
// silently.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "RemoteManagerFixture.h"
#include "remotemgr/RemoteManager.h"
#include "remotemgr/RemoteManagerServer.h"

namespace {

using rmtest::LineClient;
using rmtest::ServerTest;

const char* const kWaitingFull = "421 Too many sessions waiting for a login, try again later";

// A session of a peer on another host (over a socket pair): it proves
// nothing until it logs in over TLS.
struct RemotePeer {
    explicit RemotePeer(const char* address) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        u32 peer = 0;
        inet_pton(AF_INET, address, &peer);
        server = std::thread([fd = pair[0], peer] {
            RemoteManager session(fd, peer, 40000);
            session.Run();
        });
        client = std::make_unique<LineClient>(pair[1]);
    }
    ~RemotePeer() {
        client->Close();
        server.join();
    }
    std::thread server;
    std::unique_ptr<LineClient> client;
};

// Random sources of the waiting places' drops under pressure: one that
// never drops (the tests of the other rules), one that drops every tied
// newcomer.
u32 NeverDrop(void*) { return ~0u; }
u32 AlwaysDrop(void*) { return 0; }

class SessionLimitsTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        RemoteManager::Server::Get().GetLimits().Reset();
        RemoteManager::Server::Get().GetLimits().SetRandom(NeverDrop, nullptr);
    }
    void TearDown() override {
        RemoteManager::Server::Get().GetLimits().SetLoginDeadlineMs(0);
        RemoteManager::Server::Get().GetLimits().SetRandom(nullptr, nullptr);
        ServerTest::TearDown();
    }
    std::string LogIn(LineClient& c, const char* user, const char* password) {
        EXPECT_EQ(c.Read().substr(0, 4), "220 ");
        EXPECT_EQ(c.Ask("GUIVERSION 1.9.0"), "231 1.9.0 is compatible");
        return c.Ask(std::string("LOGIN ") + user + " " + password);
    }
};

TEST_F(SessionLimitsTest, PeersThatProvedNothingGetFewPlacesAndADeadline) {
    SessionLimits& limits = RemoteManager::Server::Get().GetLimits();
    limits.SetLoginDeadlineMs(1500);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RemotePeer>> waiting;
    for (u32 i = 0; i < SessionLimits::kMaxWaiting; ++i) {
        waiting.push_back(std::make_unique<RemotePeer>(("10.0.0." + std::to_string(i + 10)).c_str()));
        EXPECT_EQ(waiting.back()->client->Read(), "220 ZORVEK Kestrane Remote-Manager") << i;
    }
    // One more is told why, then closed.
    {
        RemotePeer extra("10.0.1.1");
        EXPECT_EQ(extra.client->Read(), kWaitingFull);
        EXPECT_EQ(extra.client->Read(), "<closed>");
    }
    // The service's own tools and the web API are not among them.
    LineClient local;
    ASSERT_TRUE(local.Connect(port));
    EXPECT_EQ(LogIn(local, "admin", "Secret-1"), "230 write Logged in");

    // However busily a waiting peer talks, its place ends at its deadline.
    std::string answer;
    LineClient& busy = *waiting.front()->client;
    for (int i = 0; i < 100 && answer != "<closed>"; ++i) {
        send(busy.Fd(), "NOOP\r\n", 6, MSG_NOSIGNAL);
        answer = busy.Read();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(answer, "<closed>");
    EXPECT_GE(seconds, 1.4);
    EXPECT_LT(seconds, 15.0);
    // The silent ones went at the same deadline; their places are free.
    for (size_t i = 1; i < waiting.size(); ++i) EXPECT_EQ(waiting[i]->client->Read(), "<closed>") << i;
    EXPECT_TRUE(rmtest::WaitFor([&] { return limits.Count(SessionLimits::kWaiting) == 0; }));
    waiting.clear();
    RemotePeer later("10.0.2.1");
    EXPECT_EQ(later.client->Read(), "220 ZORVEK Kestrane Remote-Manager");
    EXPECT_GE(limits.GetRefusals(), 1u);
}

// An administrator logs in over TLS from 10.0.0.5 and leaves. Then as many
// hosts as there are waiting places each hold one session that never logs
// in: another such host is refused, but the administrator's host comes in
// again (a flood host's oldest session gives way) and logs in, and a
// host that never logged in still ties with the flood.
TEST_F(SessionLimitsTest, AHostThatLoggedInBeforeIsServedThroughAFloodOfTiedHosts) {
    SessionLimits& limits = RemoteManager::Server::Get().GetLimits();
    auto logInOverTls = [](const char* address) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        u32 peer = 0;
        inet_pton(AF_INET, address, &peer);
        std::thread server([fd = pair[0], peer] {
            RemoteManager session(fd, peer, 40000);
            session.Run();
        });
        RemoteManagerBase::CSslConnectionEx client;
        client.Attach(pair[1], peer, htons(15639), INVALID_HANDLE_VALUE, 20000);
        char line[RemoteManagerBase::kLineBufferSize];
        auto read = [&] {
            bool whole = true;
            const i32 n = RemoteManagerBase::ReadLine(&client, line, &whole);
            return n < 0 ? std::string("<closed>") : std::string(line, n);
        };
        auto ask = [&](const char* text) {
            const std::string data = std::string(text) + "\r\n";
            client.Write(data.data(), static_cast<u32>(data.size()));
            client.Flush();
            return read();
        };
        std::string answer = read();
        if (answer == "220 ZORVEK Kestrane Remote-Manager" && ask("STARTTLS") == "220 Ready to start TLS") {
            client.SetPeerCheck(nullptr, false);
            const bool tls = client.StartTls(true, nullptr, false);
            answer = tls && ask("GUIVERSION 1.9.0") == "231 1.9.0 is compatible" ? ask("LOGIN admin Secret-1") : "no TLS";
            ask("QUIT");
            client.EndSsl();
        }
        client.Close();
        server.join();
        return answer;
    };
    ASSERT_EQ(logInOverTls("10.0.0.5"), "230 write Logged in");
    std::vector<std::unique_ptr<RemotePeer>> flood;
    for (u32 i = 0; i < SessionLimits::kMaxWaiting; ++i) {
        flood.push_back(std::make_unique<RemotePeer>(("10.0.3." + std::to_string(i + 10)).c_str()));
        EXPECT_EQ(flood.back()->client->Read(), "220 ZORVEK Kestrane Remote-Manager") << i;
    }
    ASSERT_TRUE(rmtest::WaitFor([&] { return limits.Count(SessionLimits::kWaiting) == SessionLimits::kMaxWaiting; }));
    {
        RemotePeer stranger("10.0.4.1");
        EXPECT_EQ(stranger.client->Read(), kWaitingFull);
    }
    EXPECT_EQ(logInOverTls("10.0.0.5"), "230 write Logged in");
    EXPECT_EQ(flood.front()->client->Read(), "<closed>");
    // The administrator's session has ended: its waiting place went back
    // and the next host takes it; the flood is full again, and a stranger
    // still ties with it.
    RemotePeer next("10.0.4.2");
    EXPECT_EQ(next.client->Read(), "220 ZORVEK Kestrane Remote-Manager");
    ASSERT_TRUE(rmtest::WaitFor([&] { return limits.Count(SessionLimits::kWaiting) == SessionLimits::kMaxWaiting; }));
    RemotePeer stranger("10.0.4.3");
    EXPECT_EQ(stranger.client->Read(), kWaitingFull);
    // Under pressure, half the places held by tied hosts: a tied stranger
    // may be dropped at random, the host that logged in before never is.
    flood.clear();
    ASSERT_TRUE(rmtest::WaitFor([&] { return limits.Count(SessionLimits::kWaiting) == 1; }));
    for (u32 i = 1; i < SessionLimits::kMaxWaiting / 2; ++i) {
        flood.push_back(std::make_unique<RemotePeer>(("10.0.5." + std::to_string(i + 10)).c_str()));
        EXPECT_EQ(flood.back()->client->Read(), "220 ZORVEK Kestrane Remote-Manager") << i;
    }
    limits.SetRandom(AlwaysDrop, nullptr);
    RemotePeer dropped("10.0.4.4");
    EXPECT_EQ(dropped.client->Read(), kWaitingFull);
    EXPECT_EQ(logInOverTls("10.0.0.5"), "230 write Logged in");
    // Nobody gave way for it.
    EXPECT_TRUE(rmtest::WaitFor([&] { return limits.Count(SessionLimits::kWaiting) == SessionLimits::kMaxWaiting / 2; }));
    EXPECT_EQ(RemotePeer("10.0.4.5").client->Read(), kWaitingFull);
    limits.SetRandom(NeverDrop, nullptr);
    EXPECT_EQ(RemotePeer("10.0.4.6").client->Read(), "220 ZORVEK Kestrane Remote-Manager");
}

// One peer holds at most its share of the waiting places; when others
// have taken the rest, a newcomer takes the place of that peer's oldest
// session, whose connection is closed.
TEST_F(SessionLimitsTest, OnePeerHoldsItsShareOfTheWaitingPlacesAndGivesWayFirst) {
    SessionLimits& limits = RemoteManager::Server::Get().GetLimits();
    std::vector<std::unique_ptr<RemotePeer>> flood;
    for (u32 i = 0; i < SessionLimits::kMaxWaitingPerKey; ++i) {
        flood.push_back(std::make_unique<RemotePeer>("10.0.0.5"));
        EXPECT_EQ(flood.back()->client->Read(), "220 ZORVEK Kestrane Remote-Manager") << i;
    }
    {
        RemotePeer extra("10.0.0.5");
        EXPECT_EQ(extra.client->Read(), kWaitingFull);
    }
    std::vector<std::unique_ptr<RemotePeer>> others;
    for (u32 i = SessionLimits::kMaxWaitingPerKey; i < SessionLimits::kMaxWaiting; ++i) {
        others.push_back(std::make_unique<RemotePeer>(("10.0.1." + std::to_string(i)).c_str()));
        EXPECT_EQ(others.back()->client->Read(), "220 ZORVEK Kestrane Remote-Manager") << i;
    }
    ASSERT_TRUE(rmtest::WaitFor([&] { return limits.Count(SessionLimits::kWaiting) == SessionLimits::kMaxWaiting; }));
    RemotePeer newcomer("10.0.2.1");
    EXPECT_EQ(newcomer.client->Read(), "220 ZORVEK Kestrane Remote-Manager");
    EXPECT_EQ(flood.front()->client->Read(), "<closed>");
    for (size_t i = 1; i < flood.size(); ++i) {
        pollfd p = {flood[i]->client->Fd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "a later session of the flood was closed too: " << i;
    }
    for (auto& o : others) {
        pollfd p = {o->client->Fd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "another peer's session was closed";
    }
}

// A peer that logs in gives its waiting place back before it is told so:
// its next connection, made at once, never finds its own finished login
// holding a place (a newcomer holding one is refused while the others
// hold two each). The test's threads share one processor, so the answer's
// reader runs as soon as the answer is sent.
TEST_F(SessionLimitsTest, ALoginGivesItsWaitingPlaceBackBeforeItIsAnswered) {
    SessionLimits& limits = RemoteManager::Server::Get().GetLimits();
    struct OneProcessor {
        cpu_set_t before;
        OneProcessor() {
            sched_getaffinity(0, sizeof before, &before);
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            sched_setaffinity(0, sizeof one, &one);
        }
        ~OneProcessor() { sched_setaffinity(0, sizeof before, &before); }
    } pinned;
    u32 peer = 0;
    inet_pton(AF_INET, "10.0.3.1", &peer);
    for (int i = 0; i < 10; ++i) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::thread server([fd = pair[0], peer] {
            RemoteManager session(fd, peer, 40000);
            session.Run();
        });
        RemoteManagerBase::CSslConnectionEx client;
        client.Attach(pair[1], peer, htons(15639), INVALID_HANDLE_VALUE, 20000);
        char line[RemoteManagerBase::kLineBufferSize];
        auto ask = [&](const char* text) {
            if (text != nullptr) {
                const std::string data = std::string(text) + "\r\n";
                client.Write(data.data(), static_cast<u32>(data.size()));
                client.Flush();
            }
            bool whole = true;
            const i32 n = RemoteManagerBase::ReadLine(&client, line, &whole);
            return n < 0 ? std::string("<closed>") : std::string(line, n);
        };
        EXPECT_EQ(ask(nullptr), "220 ZORVEK Kestrane Remote-Manager");
        EXPECT_EQ(ask("STARTTLS"), "220 Ready to start TLS");
        client.SetPeerCheck(nullptr, false);
        EXPECT_TRUE(client.StartTls(true, nullptr, false));
        EXPECT_EQ(ask("GUIVERSION 1.9.0"), "231 1.9.0 is compatible");
        EXPECT_EQ(limits.Count(SessionLimits::kWaiting), 1u);
        EXPECT_EQ(ask("LOGIN reader Secret-3"), "230 read Logged in");
        EXPECT_EQ(limits.Count(SessionLimits::kWaiting), 0u) << "login " << i;
        EXPECT_EQ(ask("QUIT"), "<closed>");
        client.EndSsl();
        client.Close();
        server.join();
    }
}

TEST_F(SessionLimitsTest, AnAccountHoldsABoundedShareOfTheSessions) {
    std::vector<std::unique_ptr<LineClient>> readers;
    for (u32 i = 0; i < SessionLimits::kMaxPerAccount; ++i) {
        readers.push_back(std::make_unique<LineClient>());
        ASSERT_TRUE(readers.back()->Connect(port));
        ASSERT_EQ(LogIn(*readers.back(), "reader", "Secret-3"), "230 read Logged in") << i;
    }
    LineClient more;
    ASSERT_TRUE(more.Connect(port));
    EXPECT_EQ(LogIn(more, "READER", "Secret-3"), "421 Too many sessions of this account, try again later");
    // Others still log in, the write lock's holder among them.
    LineClient admin;
    ASSERT_TRUE(admin.Connect(port));
    EXPECT_EQ(LogIn(admin, "admin", "Secret-1"), "230 write Logged in");
    // A place that is given up is taken by the next login; the refused
    // attempts did not count as failed logins.
    readers.front()->Close();
    std::string answer;
    EXPECT_TRUE(rmtest::WaitFor([&] {
        answer = more.Ask("LOGIN reader Secret-3");
        return answer != "421 Too many sessions of this account, try again later";
    }));
    EXPECT_EQ(answer, "230 read Logged in");
}

TEST_F(SessionLimitsTest, SessionsBeyondTheLimitAreToldWhy) {
    std::vector<std::unique_ptr<LineClient>> open;
    for (u32 i = 0; i < SessionLimits::kMaxProven; ++i) {
        open.push_back(std::make_unique<LineClient>());
        ASSERT_TRUE(open.back()->Connect(port));
        ASSERT_EQ(open.back()->Read().substr(0, 4), "220 ") << i;
    }
    LineClient extra;
    ASSERT_TRUE(extra.Connect(port));
    EXPECT_EQ(extra.Read(), "421 Too many sessions, try again later");
    EXPECT_EQ(extra.Read(), "<closed>");
    open.clear();
    SessionLimits& limits = RemoteManager::Server::Get().GetLimits();
    EXPECT_TRUE(rmtest::WaitFor([&] { return limits.Count(SessionLimits::kProven) == 0; }));
    LineClient again;
    ASSERT_TRUE(again.Connect(port));
    EXPECT_EQ(again.Read().substr(0, 4), "220 ");
}

}  // namespace
