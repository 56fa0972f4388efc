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
// keeps them.
struct Limits {
    L limits;
    std::vector<WebApiPlace> places;
    std::vector<WebApiPlace> waiting;
    Admission Decide(const FSockAddr& client, const LocalPeerOwner* owner) {
        WebApiPlace place;
        const Admission decided = limits.Admit(client, owner, &place);
        if (decided == Admission::kServe) places.push_back(place);
        if (decided == Admission::kWait) {
            EXPECT_EQ(place.stage, WebApiPlace::kWaiting);
            waiting.push_back(place);
        }
        return decided;
    }
    // Served now (a waiting one is kept for the end).
    bool Admit(const FSockAddr& client, const LocalPeerOwner* owner) {
        return Decide(client, owner) == Admission::kServe;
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
            places.push_back(*it);
            it = waiting.erase(it);
            ++served;
        }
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
    // 89 addresses, 32 connections each, none finishing its handshake.
    u32 admitted = 0;
    for (u32 host = 1; host <= 89; ++host) {
        u32 fromHost = 0;
        for (u32 i = 0; i < 32; ++i) fromHost += l.Admit(Lan(host), nullptr);
        EXPECT_LE(fromHost, L::kMaxHandshakesPerKey) << host;
        admitted += fromHost;
    }
    EXPECT_EQ(admitted, L::kMaxHandshakes);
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
    // The floods' connections past their shares wait within shares of
    // their own: the network's and each local user's...
    EXPECT_EQ(l.waiting.size(), L::kMaxWaiting + 2 * L::kMaxWaitingPerKey);
    // ...which leave root's browser, its handshake share taken, room to
    // wait rather than be closed.
    u32 rootServed = 2;
    while (l.Admit(kLoopback, &root)) ++rootServed;
    EXPECT_EQ(rootServed, L::kMaxHandshakesPerKey);
    for (u32 i = 1; i < L::kMaxWaitingPerKey; ++i) EXPECT_EQ(l.Decide(kLoopback, &root), Admission::kWait) << i;
    EXPECT_EQ(l.Decide(kLoopback, &root), Admission::kRefuse);
    EXPECT_EQ(l.limits.CountWaiting(), L::kMaxWaiting + 3 * L::kMaxWaitingPerKey);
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
    EXPECT_TRUE(l.limits.HandshakeDone(&l.places[0]));
    l.limits.Ended(&l.places[1]);
    EXPECT_EQ(l.Decide(kLoopback, &root), Admission::kWait);
    EXPECT_EQ(l.Retry(), 2u);
    EXPECT_EQ(l.waiting.size(), 3u);
    EXPECT_EQ(l.limits.CountHandshakes(), L::kMaxHandshakesPerKey + 1);
    // A waiting connection whose wait ends gives its waiting place back.
    l.limits.Ended(&l.waiting.back());
    l.waiting.pop_back();
    EXPECT_EQ(l.limits.CountWaiting(), 2u);
    // Every handshake done: the rest are served; none waits any more.
    for (size_t i = 2; i < l.places.size(); ++i) EXPECT_TRUE(l.limits.HandshakeDone(&l.places[i]));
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
        for (size_t i = first; i < l.places.size(); ++i) done += l.limits.HandshakeDone(&l.places[i]);
    }
    EXPECT_EQ(done, L::kMaxPerKey);
    EXPECT_EQ(l.limits.Count(), L::kMaxPerKey + l.limits.CountWaiting());
}

TEST(ApiConnectionLimits, OtherHostsNeverTakeThisHostsReserve) {
    Limits l;
    u32 remote = 0;
    for (u32 host = 1; host <= 200; ++host) {
        for (u32 i = 0; i < L::kMaxPerKey; ++i) {
            if (!l.Admit(Lan(host), nullptr)) break;
            ASSERT_TRUE(l.limits.HandshakeDone(&l.places.back()));
            ++remote;
        }
    }
    EXPECT_EQ(remote, L::kMaxConnections - L::kLocalReserve);
    const LocalPeerOwner root = Owner(0);
    EXPECT_TRUE(l.Admit(kLoopback, &root));
    // Ended connections give their places back.
    l.limits.Ended(&l.places.front());
    EXPECT_TRUE(l.Admit(Lan(1), nullptr));
    l.limits.Ended(&l.places.front()); // twice: nothing more
    EXPECT_EQ(l.limits.Count(), L::kMaxConnections - L::kLocalReserve + 1);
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
