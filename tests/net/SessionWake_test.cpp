// SessionWake: a session asked to end is woken wherever its thread waits (a
// receive, a send, a connect that gets no answer, a set of sockets, a name
// lookup, an event) and ends at once with the gave-way error, while its own
// time-outs are a minute; a session that was not asked goes on.

#include "core/sync/SessionWake.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/FX_NetworkError.h"
#include "core/sync/FEvent.h"
#include "net/socket/FNetwork.h"
#include "net/socket/FNetworkSet.h"
#include "net/socket/HostLookup.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u32 kMinute = 60000;

// What a wait ended with: the error text of a thrown FX_NetworkError (and
// whether it claimed the peer closed), or what the wait returned.
struct Ended {
    std::string text;
    bool closedByPeer = false;
};

// Runs wait on a thread of its own that runs a session, asks the session to
// end (before the wait when askFirst, else once the thread is in it) and
// returns what the wait ended with and the seconds from the ask to its end.
std::pair<Ended, double> RunAsked(const std::function<Ended()>& wait, bool askFirst) {
    SessionWake wake;
    if (askFirst) wake.Ask("the test");
    Ended ended;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        SessionWake::Install(&wake);
        try {
            ended = wait();
        } catch (const FX_NetworkError& e) {
            ended = {e.GetText() != nullptr ? e.GetText() : "", e.IsClosedByPeer()};
        }
        SessionWake::Install(nullptr);
        done = true;
    });
    // The wait has begun once its wake-up is registered (or it is over).
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!askFirst && !done && !wake.InWait() && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto asked = Clock::now();
    wake.Ask("the test");
    runner.join();
    return {ended, std::chrono::duration<double>(Clock::now() - asked).count()};
}

// A connected pair of stream sockets; the test side is fds[1].
struct SessionWakePair {
    int fds[2] = {-1, -1};
    SessionWakePair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~SessionWakePair() {
        if (fds[0] >= 0) close(fds[0]);
        close(fds[1]);
    }
    // The first end as the session's socket (it owns it from now on).
    void Adopt(FNetwork& socket) {
        socket.AdoptDescriptor(fds[0]);
        fds[0] = -1;
    }
};

// A listener on 127.0.0.1 whose queue of connections is full: a connect to
// it waits for an answer that never comes.
struct FullListener {
    int listener = -1;
    int filler = -1;
    u16 port = 0;
    FullListener() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof sin;
        bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        listen(listener, 0);
        getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &length);
        port = ntohs(sin.sin_port);
        filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(filler, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }
    ~FullListener() {
        close(filler);
        close(listener);
    }
};

// A resolver that answers only when the test lets it.
FEvent g_resolverGo{1};
std::atomic<int> g_resolving{0};
int HangingResolver(const char*, const char*, const addrinfo*, addrinfo** result) {
    ++g_resolving;
    g_resolverGo.Wait(INFINITE);
    *result = nullptr;
    --g_resolving;
    return EAI_NONAME;
}

TEST(SessionWake, EveryWaitOfAnAskedSessionEndsAtOnce) {
    const std::string gaveWay = FNetwork::GaveWayText();
    struct Case {
        const char* name;
        std::function<Ended()> wait;
        std::string want;
    };
    FullListener full;
    FEvent never{1};
    const std::vector<Case> cases = {
        {"receive",
         [&] {
             SessionWakePair pair;
             FNetwork s;
             pair.Adopt(s);
             s.SetReceiveTimeout(kMinute);
             char c;
             s.Read(&c, 1);
             return Ended{"read a byte"};
         },
         gaveWay},
        {"send to a peer that reads nothing",
         [&] {
             SessionWakePair pair;
             FNetwork s;
             pair.Adopt(s);
             s.SetSendTimeout(kMinute);
             const std::string block(8 << 20, 'x');
             s.Write(block.data(), static_cast<u32>(block.size()));
             return Ended{"sent it all"};
         },
         gaveWay},
        {"connect that gets no answer",
         [&] {
             FNetwork s;
             s.SetConnectTimeout(kMinute);
             s.ConnectIPv4(INADDR_LOOPBACK, full.port, 0, 0, false);
             return Ended{"connected"};
         },
         gaveWay},
        {"set of sockets",
         [&] {
             SessionWakePair pair;
             FNetwork s;
             pair.Adopt(s);
             FNetworkSet set;
             set.Add(&s);
             const i32 result = set.Wait(kMinute);
             set.Remove(&s);
             return Ended{result == FNetwork::kWaitError ? "wait error" : "wait result " + std::to_string(result)};
         },
         "wait error"},
        {"name lookup",
         [&] {
             FNetwork s;
             s.SetConnectTimeout(kMinute);
             s.ConnectHost("origin.example.test", 80);
             return Ended{"connected"};
         },
         gaveWay},
        {"event",
         [&] {
             const u32 set = SessionWake::WaitEvent(never, kMinute);
             return Ended{set == 0 && SessionWake::CurrentAsked() ? "woken" : "event " + std::to_string(set)};
         },
         "woken"},
    };
    SetHostResolver(HangingResolver);
    for (const bool askFirst : {false, true}) {
        for (const Case& c : cases) {
            const auto [ended, seconds] = RunAsked(c.wait, askFirst);
            const std::string label = std::string(c.name) + (askFirst ? " (asked before)" : "");
            EXPECT_EQ(ended.text, c.want) << label;
            // Not the peer's end: a cut body must never pass for a whole one.
            EXPECT_FALSE(ended.closedByPeer) << label;
            // Its own time-outs are a minute; slack for a loaded machine.
            EXPECT_LT(seconds, 10.0) << label;
        }
    }
    // The lookup helper answers and ends; the next lookups resolve as ever.
    g_resolverGo.Set();
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (g_resolving.load() != 0 && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_resolving.load(), 0);
    SetHostResolver(nullptr);
}

// Only the session asked ends: another thread's session receives what its
// peer sends after the ask, and a thread without a wake is not touched.
TEST(SessionWake, OnlyTheAskedSessionEnds) {
    SessionWake asked, other;
    SessionWakePair askedPair, otherPair, plainPair;
    std::string askedEnd, otherGot, plainGot;
    auto reader = [](SessionWake* wake, SessionWakePair& pair, std::string* got) {
        return std::thread([wake, &pair, got] {
            SessionWake::Install(wake);
            FNetwork s;
            pair.Adopt(s);
            s.SetReceiveTimeout(kMinute);
            try {
                char buffer[16];
                const u32 n = s.Read(buffer, sizeof buffer);
                got->assign(buffer, n);
            } catch (const FX_NetworkError& e) {
                got->assign(e.GetText());
            }
            SessionWake::Install(nullptr);
        });
    };
    std::thread a = reader(&asked, askedPair, &askedEnd);
    std::thread b = reader(&other, otherPair, &otherGot);
    std::thread c = reader(nullptr, plainPair, &plainGot);
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while ((!asked.InWait() || !other.InWait()) && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(asked.Ask("the test"));
    EXPECT_FALSE(asked.Ask("again")) << "only the first ask counts";
    a.join();
    EXPECT_EQ(askedEnd, FNetwork::GaveWayText());
    EXPECT_STREQ(asked.GetReason(), "the test");
    ASSERT_EQ(send(otherPair.fds[1], "other", 5, MSG_NOSIGNAL), 5);
    ASSERT_EQ(send(plainPair.fds[1], "plain", 5, MSG_NOSIGNAL), 5);
    b.join();
    c.join();
    EXPECT_EQ(otherGot, "other");
    EXPECT_EQ(plainGot, "plain");
    EXPECT_FALSE(other.Asked());
}

// Many waiters on one event: nudging it for an asked session wakes that
// one, and a Set that follows still reaches every other waiter.
TEST(SessionWake, NudgingASharedEventLosesNoSet) {
    FEvent shared{1};
    SessionWake asked;
    std::atomic<int> woken{0};
    std::vector<std::thread> others;
    for (int i = 0; i < 4; ++i) others.emplace_back([&] {
        if (shared.Wait(kMinute) == 1) ++woken;
    });
    std::atomic<u32> askedResult{9};
    std::thread waiter([&] {
        SessionWake::Install(&asked);
        askedResult = SessionWake::WaitEvent(shared, kMinute);
        SessionWake::Install(nullptr);
    });
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!asked.InWait() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    asked.Ask("the test");
    waiter.join();
    EXPECT_EQ(askedResult.load(), 0u);
    shared.Set();
    for (std::thread& t : others) t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
}

}  // namespace
