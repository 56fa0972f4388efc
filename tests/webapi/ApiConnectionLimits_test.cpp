// The web API listener's places: half-finished handshakes of hosts on the
// network take a small share, one address few of them; a local user's
// connections never take another local user's places; a finished handshake
// moves to places of its own; other hosts never take this host's reserve.

#include "webapi/server/ApiConnectionLimits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "net/socket/FSockAddr.h"
#include "remotemgr/LocalPeerProof.h"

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

struct Limits {
    L limits;
    std::vector<WebApiPlace> places;
    bool Admit(const FSockAddr& client, const LocalPeerOwner* owner) {
        WebApiPlace place;
        if (!limits.Admit(client, owner, &place)) return false;
        places.push_back(place);
        return true;
    }
    ~Limits() {
        for (WebApiPlace& p : places) limits.Ended(&p);
        EXPECT_EQ(limits.Count(), 0u);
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
}

TEST(ApiConnectionLimits, AFinishedHandshakeMovesToPlacesOfItsOwn) {
    Limits l;
    for (u32 i = 0; i < L::kMaxHandshakesPerKey; ++i) ASSERT_TRUE(l.Admit(Lan(7), nullptr)) << i;
    EXPECT_FALSE(l.Admit(Lan(7), nullptr));
    // Finished handshakes free the address's handshake places.
    for (WebApiPlace& p : l.places) EXPECT_TRUE(l.limits.HandshakeDone(&p));
    EXPECT_EQ(l.limits.CountHandshakes(), 0u);
    EXPECT_EQ(l.limits.Count(), L::kMaxHandshakesPerKey);
    // Up to kMaxPerKey finished connections of one address; the one beyond
    // gives its place back at once.
    u32 done = L::kMaxHandshakesPerKey;
    for (u32 round = 0; round < 10; ++round) {
        const size_t first = l.places.size();
        while (l.Admit(Lan(7), nullptr)) {
        }
        for (size_t i = first; i < l.places.size(); ++i) done += l.limits.HandshakeDone(&l.places[i]);
    }
    EXPECT_EQ(done, L::kMaxPerKey);
    EXPECT_EQ(l.limits.Count(), L::kMaxPerKey);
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

} // namespace
