// The web API listener's places: half-finished handshakes of hosts on the
// network take a small share, one address few of them; a local user's
// connections never take another local user's places; a connection over a
// share waits for a place, within shares of waiting ones; a finished
// handshake moves to places of its own; other hosts never take this host's
// reserve.

#include "webapi/server/ApiConnectionLimits.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <list>
#include <vector>

#include "net/socket/FNetwork.h"
#include "net/socket/FSockAddr.h"
#include "net/socket/LocalPeerProof.h"

namespace {

using L = ApiConnectionLimits;

FSockAddr Lan(u32 host) { return FSockAddr::FromIPv4(0x0A000000u + host); }
const FSockAddr kLoopback = FSockAddr::FromIPv4(0x7F000001u);

LocalPeerOwner Owner(u32 uid) {
    LocalPeerOwner o;
    o.found = true;
    o.uid = uid;
    o.inode = 1000 + uid;
    return o;
}

// The limits with the places they gave out: served ones (a handshake
// place, or a finished one) and waiting ones, oldest first, as the listener
// keeps them. A place never moves: the pools link it. A place asked to give
// way ends at once, as its connection does when its socket is shut down.
// Random sources of the pools' drops under pressure: one that never
// drops (the tests of the other rules), one that drops every tied newcomer.
u32 NeverDrop(void*) { return ~0u; }
u32 AlwaysDrop(void*) { return 0; }

struct Limits {
    L limits;
    std::list<WebApiPlace> places;
    std::list<WebApiPlace> waiting;
    u32 gaveWay = 0;
    Limits() { limits.SetRandom(NeverDrop, nullptr); }
    Admission Decide(const FSockAddr& client, const LocalPeerOwner* owner) {
        places.emplace_back();
        const Admission decided = limits.Admit(client, owner, &places.back());
        if (decided == Admission::kWait) {
            EXPECT_EQ(places.back().stage, WebApiPlace::kWaiting);
            waiting.splice(waiting.end(), places, std::prev(places.end()));
        } else if (decided == Admission::kRefuse) {
            places.pop_back();
        }
        EndThoseThatGaveWay();
        return decided;
    }
    void EndThoseThatGaveWay() {
        for (std::list<WebApiPlace>* list : {&places, &waiting}) {
            for (auto it = list->begin(); it != list->end();) {
                if (!it->connection.yielding && !it->handshake.yielding && !it->waiting.yielding) {
                    ++it;
                    continue;
                }
                limits.Ended(&*it);
                it = list->erase(it);
                ++gaveWay;
            }
        }
    }
    // Served now (a waiting one is kept for the end).
    bool Admit(const FSockAddr& client, const LocalPeerOwner* owner) {
        return Decide(client, owner) == Admission::kServe;
    }
    WebApiPlace& Served(size_t i) { return *std::next(places.begin(), static_cast<long>(i)); }
    // A connection of client whose administrator logs in, then ends.
    bool LogInOnce(const FSockAddr& client) {
        if (!Admit(client, nullptr) || !limits.HandshakeDone(&places.back())) return false;
        limits.Prove(places.back());
        limits.Ended(&places.back());
        places.pop_back();
        return true;
    }
    // Asks again for every waiting place, oldest first, as the listener
    // does when a handshake place came free: the served ones, in order.
    u32 Retry() {
        u32 served = 0;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (limits.Readmit(&*it) != Admission::kServe) {
                ++it;
                continue;
            }
            EXPECT_EQ(it->stage, WebApiPlace::kHandshake);
            auto next = std::next(it);
            places.splice(places.end(), waiting, it);
            it = next;
            ++served;
        }
        EndThoseThatGaveWay();
        return served;
    }
    ~Limits() {
        for (WebApiPlace& p : places) limits.Ended(&p);
        for (WebApiPlace& p : waiting) limits.Ended(&p);
        EXPECT_EQ(limits.Count(), 0u);
        EXPECT_EQ(limits.CountWaiting(), 0u);
    }
};

TEST(ApiConnectionLimits, HalfHandshakesOfTheNetworkAndOfALocalUserLeaveRootItsPlace) {
    Limits l;
    // 89 addresses, 32 connections each, none finishing its handshake: no
    // address holds more than its share, and the network's share is full.
    for (u32 host = 1; host <= 89; ++host) {
        for (u32 i = 0; i < 32; ++i) l.Decide(Lan(host), nullptr);
        u8 key[16];
        FairShares::KeyOfAddress(Lan(host), key);
        u32 fromHost = 0;
        for (const WebApiPlace& p : l.places) fromHost += memcmp(p.key, key, sizeof key) == 0;
        EXPECT_LE(fromHost, L::kMaxHandshakesPerKey) << host;
    }
    EXPECT_EQ(l.places.size(), L::kMaxHandshakes);
    EXPECT_LE(l.waiting.size(), L::kMaxWaiting);
    // 40 of a local user without an account (and 40 whose socket proved
    // nothing): few of each.
    const LocalPeerOwner nobody = Owner(65534);
    const LocalPeerOwner unproven;
    u32 local = 0;
    for (u32 i = 0; i < 40; ++i) local += l.Admit(kLoopback, &nobody);
    EXPECT_EQ(local, L::kMaxHandshakesPerKey);
    local = 0;
    for (u32 i = 0; i < 40; ++i) local += l.Admit(kLoopback, &unproven);
    EXPECT_EQ(local, L::kMaxHandshakesPerKey);
    // Root's connections from the same address are still served.
    const LocalPeerOwner root = Owner(0);
    EXPECT_TRUE(l.Admit(kLoopback, &root));
    EXPECT_TRUE(l.Admit(FSockAddr::FromIPv4(0x7F000002u), &root));
    EXPECT_EQ(l.limits.CountHandshakes(), L::kMaxHandshakes + 2 * L::kMaxHandshakesPerKey + 2);
    // Root's browser, its handshake share taken, waits rather than being
    // closed: the local users' waiting ones leave it room.
    u32 rootServed = 2;
    while (l.Admit(kLoopback, &root)) ++rootServed;
    EXPECT_EQ(rootServed, L::kMaxHandshakesPerKey);
    for (u32 i = 1; i < L::kMaxWaitingPerKey; ++i) EXPECT_EQ(l.Decide(kLoopback, &root), Admission::kWait) << i;
    EXPECT_EQ(l.Decide(kLoopback, &root), Admission::kRefuse);
}

// Floods of a few hosts take every place of the network's pools only until
// another host comes: the biggest holder's oldest connection gives way, and
// the newcomer is served. Half handshakes of 2 hosts x 24 and 4 x 12, and
// 15 hosts x 32 finished connections.
TEST(ApiConnectionLimits, TheBiggestHolderGivesWayToAnotherHost) {
    struct Case {
        const char* name;
        u32 hosts;
        u32 each;
        bool finish;
    };
    const Case cases[] = {{"2 x 24 half handshakes", 2, 24, false},
                          {"4 x 12 half handshakes", 4, 12, false},
                          {"15 x 32 finished connections", 15, 32, true}};
    for (const Case& c : cases) {
        Limits l;
        for (u32 round = 0; round < 3; ++round) {
            for (u32 host = 1; host <= c.hosts; ++host) {
                for (u32 i = 0; i < c.each; ++i) {
                    if (l.Admit(Lan(host), nullptr) && c.finish) l.limits.HandshakeDone(&l.places.back());
                }
            }
        }
        // Fifty connections of other hosts, one after the other, each
        // finishing its handshake and ending.
        for (u32 host = 100; host < 150; ++host) {
            ASSERT_TRUE(l.Admit(Lan(host), nullptr)) << c.name << ": host " << host;
            EXPECT_TRUE(l.limits.HandshakeDone(&l.places.back())) << c.name;
            l.limits.Ended(&l.places.back());
            l.places.pop_back();
        }
        EXPECT_GT(l.gaveWay, 0u) << c.name;
    }
}

// As many hosts as there are handshake places each hold one half
// handshake, tied: a host that never logged in waits, but one whose
// administrator logged in before is served at once, a flood host's oldest
// handshake giving way, again and again.
TEST(ApiConnectionLimits, AHostThatLoggedInBeforeIsServedThroughTiedHosts) {
    Limits l;
    ASSERT_TRUE(l.LogInOnce(Lan(7)));
    for (u32 host = 100; host < 100 + L::kMaxHandshakes; ++host) ASSERT_TRUE(l.Admit(Lan(host), nullptr)) << host;
    EXPECT_EQ(l.Decide(Lan(200), nullptr), Admission::kWait);
    for (int i = 0; i < 3; ++i) {
        const u32 before = l.gaveWay;
        ASSERT_TRUE(l.Admit(Lan(7), nullptr)) << i;
        EXPECT_EQ(l.gaveWay, before + 1) << i;
        EXPECT_TRUE(l.limits.HandshakeDone(&l.places.back()));
        l.limits.Ended(&l.places.back());
        l.places.pop_back();
        // A flood host takes the place back.
        ASSERT_TRUE(l.Admit(Lan(300 + i), nullptr)) << i;
    }
    EXPECT_EQ(l.Decide(Lan(201), nullptr), Admission::kWait);
}

// Half the handshake places taken by tied hosts (or local users) is
// pressure: a newcomer of another that never logged in may be dropped
// there (it waits for a place instead, and is served when asked again),
// while a host whose administrator logged in before, and root proven by its
// socket, are served at once, without anyone giving way. A login in
// progress is dropped as well.
TEST(ApiConnectionLimits, UnderPressureTiedNewcomersAreDroppedButProvenOnesServed) {
    Limits l;
    ASSERT_TRUE(l.LogInOnce(Lan(7)));
    for (u32 host = 100; host < 100 + L::kMaxHandshakes / 2; ++host) ASSERT_TRUE(l.Admit(Lan(host), nullptr)) << host;
    std::vector<LocalPeerOwner> users;
    for (u32 uid = 40000; uid < 40000 + L::kMaxLocalHandshakes / 2; ++uid) users.push_back(Owner(uid));
    for (const LocalPeerOwner& user : users) ASSERT_TRUE(l.Admit(kLoopback, &user)) << user.uid;
    l.limits.SetRandom(AlwaysDrop, nullptr);
    const LocalPeerOwner stranger = Owner(41000), root = Owner(0);
    EXPECT_EQ(l.Decide(Lan(200), nullptr), Admission::kWait);
    EXPECT_EQ(l.Decide(kLoopback, &stranger), Admission::kWait);
    EXPECT_TRUE(l.Admit(Lan(7), nullptr));
    EXPECT_TRUE(l.Admit(kLoopback, &root));
    EXPECT_EQ(l.gaveWay, 0u);
    // Asked again, the waiting ones are admitted connections, no newcomers:
    // the free places are theirs.
    EXPECT_EQ(l.Retry(), 2u);
    // Logins in progress: half of them begun by the tied hosts; then a
    // local user's is dropped, the proven host's goes on.
    // Served in order: the hosts, the users, then host 7.
    const size_t tied = L::kMaxOutsideLogins / 2, lan7 = L::kMaxHandshakes / 2 + L::kMaxLocalHandshakes / 2;
    std::vector<SharePlace> logins(tied + 2);
    for (size_t i = 0; i < tied; ++i) ASSERT_TRUE(l.limits.BeginLogin(l.Served(i), &logins[i])) << i;
    EXPECT_FALSE(l.limits.BeginLogin(l.Served(tied), &logins[tied]));
    EXPECT_TRUE(l.limits.BeginLogin(l.Served(lan7), &logins[tied + 1]));
    for (SharePlace& login : logins) l.limits.EndLogin(&login);
}

// A browser's connections past its key's handshake share wait rather than
// being closed; a handshake that finishes or fails gives its place to the
// oldest of them, and new ones queue behind them.
TEST(ApiConnectionLimits, ConnectionsPastTheKeysShareWaitForItsPlacesInTurn) {
    Limits l;
    const LocalPeerOwner root = Owner(0);
    for (u32 i = 0; i < L::kMaxHandshakesPerKey; ++i) ASSERT_TRUE(l.Admit(kLoopback, &root)) << i;
    for (u32 i = 0; i < 4; ++i) ASSERT_EQ(l.Decide(kLoopback, &root), Admission::kWait) << i;
    EXPECT_EQ(l.limits.CountWaiting(), 4u);
    // Another local user's connection does not wait behind root's.
    const LocalPeerOwner nobody = Owner(65534);
    EXPECT_TRUE(l.Admit(kLoopback, &nobody));
    EXPECT_EQ(l.limits.CountHandshakes(), L::kMaxHandshakesPerKey + 1);
    EXPECT_TRUE(l.limits.HasWaiting());
    // Nothing free yet: they keep waiting.
    EXPECT_EQ(l.Retry(), 0u);
    // One handshake finishes, one fails: two places come free. A new
    // connection does not take them from the waiting ones.
    EXPECT_TRUE(l.limits.HandshakeDone(&l.Served(0)));
    l.limits.Ended(&l.Served(1));
    EXPECT_EQ(l.Decide(kLoopback, &root), Admission::kWait);
    EXPECT_EQ(l.Retry(), 2u);
    EXPECT_EQ(l.waiting.size(), 3u);
    EXPECT_EQ(l.limits.CountHandshakes(), L::kMaxHandshakesPerKey + 1);
    // A waiting connection whose wait ends gives its waiting place back.
    l.limits.Ended(&l.waiting.back());
    l.waiting.pop_back();
    EXPECT_EQ(l.limits.CountWaiting(), 2u);
    // Every handshake done: the rest are served; none waits any more.
    for (size_t i = 2; i < l.places.size(); ++i) EXPECT_TRUE(l.limits.HandshakeDone(&l.Served(i)));
    EXPECT_EQ(l.Retry(), 2u);
    EXPECT_FALSE(l.limits.HasWaiting());
}

TEST(ApiConnectionLimits, AFinishedHandshakeMovesToPlacesOfItsOwn) {
    Limits l;
    for (u32 i = 0; i < L::kMaxHandshakesPerKey; ++i) ASSERT_TRUE(l.Admit(Lan(7), nullptr)) << i;
    EXPECT_EQ(l.Decide(Lan(7), nullptr), Admission::kWait);
    // Finished handshakes free the address's handshake places.
    for (WebApiPlace& p : l.places) EXPECT_TRUE(l.limits.HandshakeDone(&p));
    EXPECT_EQ(l.limits.CountHandshakes(), 0u);
    EXPECT_EQ(l.limits.Count(), L::kMaxHandshakesPerKey + 1);
    // Up to kMaxPerKey finished connections of one address; the one beyond
    // gives its place back at once.
    u32 done = L::kMaxHandshakesPerKey;
    for (u32 round = 0; round < 10; ++round) {
        const size_t first = l.places.size();
        l.Retry();
        while (l.Admit(Lan(7), nullptr)) {
        }
        for (size_t i = first; i < l.places.size(); ++i) done += l.limits.HandshakeDone(&l.Served(i));
    }
    EXPECT_EQ(done, L::kMaxPerKey);
    EXPECT_EQ(l.limits.Count(), L::kMaxPerKey + l.limits.CountWaiting());
}

TEST(ApiConnectionLimits, OtherHostsNeverTakeThisHostsReserve) {
    Limits l;
    for (u32 host = 1; host <= 200; ++host) {
        for (u32 i = 0; i < L::kMaxPerKey; ++i) {
            if (!l.Admit(Lan(host), nullptr)) break;
            ASSERT_TRUE(l.limits.HandshakeDone(&l.places.back()));
        }
    }
    // The network's hosts hold their share of the places; this host's
    // reserve is left.
    EXPECT_EQ(l.places.size(), L::kMaxConnections - L::kLocalReserve);
    EXPECT_GT(l.gaveWay, 0u);
    const LocalPeerOwner root = Owner(0);
    for (u32 i = 0; i < L::kLocalReserve / 2; ++i) {
        ASSERT_TRUE(l.Admit(kLoopback, &root)) << i;
        ASSERT_TRUE(l.limits.HandshakeDone(&l.places.back())) << i;
    }
    // Ended connections give their places back.
    l.limits.Ended(&l.places.front());
    l.limits.Ended(&l.places.front());  // twice: nothing more
    l.places.pop_front();
    EXPECT_EQ(l.limits.Count(), L::kMaxConnections - L::kLocalReserve - 1 + L::kLocalReserve / 2);
}

// Only a place whose socket proved root or the service's own user is an
// administrator's (its session is reserved a worker): not another local
// user's, not one that proved nothing, not another host's.
TEST(ApiConnectionLimits, OnlyTheServiceUsersPlacesAreTheAdministrators) {
    const LocalPeerOwner root = Owner(0);
    const LocalPeerOwner self = Owner(static_cast<u32>(geteuid()));
    const LocalPeerOwner nobody = Owner(65534);
    const LocalPeerOwner unproven;
    struct Case {
        const char* name;
        FSockAddr client;
        const LocalPeerOwner* owner;
        bool administrator;
    };
    const Case cases[] = {
        {"root", kLoopback, &root, true},
        {"the service's user", FSockAddr::FromIPv4(0x7F000009u), &self, true},
        {"another local user", kLoopback, &nobody, false},
        {"a local peer that proved nothing", kLoopback, &unproven, false},
        {"another host", Lan(1), nullptr, false},
    };
    Limits l;
    for (const Case& c : cases) {
        ASSERT_TRUE(l.Admit(c.client, c.owner)) << c.name;
        EXPECT_EQ(L::IsServiceUserPlace(l.places.back()), c.administrator) << c.name;
    }
    WebApiPlace none;
    EXPECT_FALSE(L::IsServiceUserPlace(none));
}

// The kernel's word on real sockets: a connection from another process of
// the service's user is the administrator's; one from this very process
// (the service's proxy sent here on a client's or a server's word) proves
// no user at all.
TEST(ApiConnectionLimits, ConnectionsOfTheServicesOwnProcessProveNoUser) {
    FNetwork listener;
    listener.Listen(0x7F000001u, 0);
    const u16 port = listener.GetLocal().GetPort();
    Limits l;

    FNetwork own, ownAccepted;
    own.ConnectIPv4(0x7F000001u, port, 0, 0, false);
    listener.Accept(ownAccepted, 10000);
    WebApiPlace place;
    ASSERT_EQ(l.limits.Admit(ownAccepted, &place), Admission::kServe);
    l.places.push_back(place);
    EXPECT_FALSE(L::IsServiceUserPlace(place));
    FString words;
    L::PeerProofWords(place, words);
    EXPECT_STREQ(words.CStr(), "unproven");

    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(hold[1]);
        FNetwork other;
        other.ConnectIPv4(0x7F000001u, port, 0, 0, false);
        char byte;
        while (read(hold[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(hold[0]);
    FNetwork otherAccepted;
    listener.Accept(otherAccepted, 10000);
    WebApiPlace otherPlace;
    ASSERT_EQ(l.limits.Admit(otherAccepted, &otherPlace), Admission::kServe);
    l.places.push_back(otherPlace);
    EXPECT_TRUE(L::IsServiceUserPlace(otherPlace));
    close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);
}

} // namespace

namespace {

// Logins in progress of clients other than the administrators: one key
// holds a few of them, so the others' logins still begin; a local user's
// key is its uid, whatever address it picks.
TEST(ApiConnectionLimits, OneClientHoldsAShareOfTheLoginsInProgress) {
    Limits l;
    const LocalPeerOwner nobody = Owner(65534);
    const LocalPeerOwner root = Owner(0);
    ASSERT_TRUE(l.Admit(Lan(1), nullptr));
    WebApiPlace& host = l.places.back();
    ASSERT_TRUE(l.Admit(FSockAddr::FromIPv4(0x7F000005u), &nobody));
    WebApiPlace& local = l.places.back();
    ASSERT_TRUE(l.Admit(Lan(2), nullptr));
    WebApiPlace& other = l.places.back();
    ASSERT_TRUE(l.Admit(kLoopback, &root));
    WebApiPlace& administrator = l.places.back();
    std::list<SharePlace> logins;
    auto begin = [&](const WebApiPlace& place) {
        logins.emplace_back();
        return l.limits.BeginLogin(place, &logins.back());
    };
    for (u32 i = 0; i < L::kMaxLoginsPerKey; ++i) {
        EXPECT_TRUE(begin(host)) << i;
        EXPECT_TRUE(begin(local)) << i;
    }
    EXPECT_FALSE(begin(host));
    EXPECT_FALSE(begin(local));
    for (u32 i = 0; i < L::kMaxLoginsPerKey; ++i) EXPECT_TRUE(begin(other)) << i;
    // Root's logins never count.
    for (u32 i = 0; i < 40; ++i) EXPECT_TRUE(begin(administrator)) << i;
    for (SharePlace& p : logins) l.limits.EndLogin(&p);
    EXPECT_TRUE(begin(host));
    l.limits.EndLogin(&logins.back());
}

}  // namespace
