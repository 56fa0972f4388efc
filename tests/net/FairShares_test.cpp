// FairShares: a key's share, the biggest holder giving way when the pool is
// full (its oldest place, its socket shut down), and places given back in
// any order. Checked against a plain model of counts per key.

#include "net/client/FairShares.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <string>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/sync/SessionWake.h"
#include "support/TraceSelf.h"

namespace {

std::vector<u8> Key(u32 n) {
    std::vector<u8> key(FairShares::kKeySize);
    FairShares::KeyOfIPv4(0x0a580100 + n, key.data());
    return key;
}

// A connected pair whose first end is shut down when its place gives way.
struct Pair {
    int fds[2] = {-1, -1};
    Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~Pair() {
        close(fds[0]);
        close(fds[1]);
    }
    bool ShutDown() const {
        char c;
        return recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
    }
};

TEST(FairShares, TheBiggestHolderGivesWayItsOldestFirst) {
    FairShares pool(10, 8);
    std::vector<std::unique_ptr<SharePlace>> places;
    std::vector<std::unique_ptr<Pair>> pairs;
    auto take = [&](u32 key) {
        places.push_back(std::make_unique<SharePlace>());
        pairs.push_back(std::make_unique<Pair>());
        return pool.Take(Key(key).data(), places.back().get(), pairs.back()->fds[0]);
    };
    // Key 1 fills its share; one more of it is refused.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(take(1), FairShares::Taken::kTaken) << i;
    EXPECT_EQ(take(1), FairShares::Taken::kKeyFull);
    EXPECT_FALSE(places.back()->Held());
    EXPECT_EQ(take(2), FairShares::Taken::kTaken);
    EXPECT_EQ(take(3), FairShares::Taken::kTaken);
    // Full: key 4 takes the place of key 1's oldest, which is shut down.
    EXPECT_EQ(take(4), FairShares::Taken::kTakenFromBiggest);
    EXPECT_TRUE(pairs[0]->ShutDown());
    EXPECT_FALSE(pairs[1]->ShutDown());
    EXPECT_TRUE(places[0]->yielding);
    EXPECT_EQ(pool.Count(), 11u);  // the yielding one until it is given back
    // Key 1 has 7 active places: key 2 (1) may still push it; key 1 itself,
    // the biggest, is refused.
    EXPECT_EQ(take(1), FairShares::Taken::kPoolFull);
    EXPECT_EQ(take(2), FairShares::Taken::kTakenFromBiggest);
    EXPECT_TRUE(pairs[1]->ShutDown());
    pool.Give(places[0].get());
    pool.Give(places[1].get());
    EXPECT_EQ(pool.Count(), 10u);
    EXPECT_EQ(pool.CountOf(Key(1).data()), 6u);
    EXPECT_EQ(pool.GetYielded(), 2u);
    // Giving back twice, or a place never taken, changes nothing.
    pool.Give(places[0].get());
    SharePlace never;
    pool.Give(&never);
    EXPECT_EQ(pool.Count(), 10u);
    for (auto& p : places) pool.Give(p.get());
    EXPECT_EQ(pool.Count(), 0u);
}

// Holders at the top never push each other out in turn: with two keys
// holding half each, neither gets more.
TEST(FairShares, EqualHoldersDoNotPushEachOtherOut) {
    FairShares pool(4, 4);
    SharePlace p[6];
    auto giveWays = [](SharePlace*) { FAIL() << "a place gave way"; };
    for (SharePlace& place : p) place.giveWay = giveWays;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(pool.Take(Key(i % 2).data(), &p[i]), FairShares::Taken::kTaken);
    EXPECT_EQ(pool.Take(Key(0).data(), &p[4]), FairShares::Taken::kPoolFull);
    EXPECT_EQ(pool.Take(Key(1).data(), &p[5]), FairShares::Taken::kPoolFull);
    for (SharePlace& place : p) pool.Give(&place);
}

// Many keys that never logged in, one place each, fill the pool: a
// newcomer of another such key is refused, but one of a key that logged in
// before starts, and the oldest place of an unproven key gives way for it,
// never a proven key's. Proven keys tie among themselves as before.
TEST(FairShares, KeysThatLoggedInKeepAReserveOverKeysThatNeverDid) {
    constexpr u32 kCapacity = 16;
    FairShares pool(kCapacity, 4);
    std::vector<std::unique_ptr<SharePlace>> places;
    std::vector<std::unique_ptr<Pair>> pairs;
    auto take = [&](u32 key) {
        places.push_back(std::make_unique<SharePlace>());
        pairs.push_back(std::make_unique<Pair>());
        return pool.Take(Key(key).data(), places.back().get(), pairs.back()->fds[0]);
    };
    // The flood: keys 100.. hold one place each.
    for (u32 i = 0; i < kCapacity; ++i) ASSERT_EQ(take(100 + i), FairShares::Taken::kTaken) << i;
    EXPECT_EQ(take(200), FairShares::Taken::kPoolFull);
    EXPECT_FALSE(pool.IsProven(Key(1).data()));
    pool.Prove(Key(1).data());
    pool.Prove(Key(2).data());
    EXPECT_TRUE(pool.IsProven(Key(1).data()));
    // The proven key comes in; the flood's oldest place gives way.
    EXPECT_EQ(take(1), FairShares::Taken::kTakenFromBiggest);
    EXPECT_TRUE(pairs[0]->ShutDown());
    // A second of the same key too (within its share), and one of another
    // proven key: the flood's places give way in the order they came.
    EXPECT_EQ(take(1), FairShares::Taken::kTakenFromBiggest);
    EXPECT_TRUE(pairs[1]->ShutDown());
    EXPECT_EQ(take(2), FairShares::Taken::kTakenFromBiggest);
    EXPECT_TRUE(pairs[2]->ShutDown());
    // An unproven newcomer still ties with the flood and is refused.
    EXPECT_EQ(take(201), FairShares::Taken::kPoolFull);
    EXPECT_EQ(pool.CountOf(Key(1).data()), 2u);
    for (auto& place : places) pool.Give(place.get());
    // Proven keys tie among themselves as any keys do.
    FairShares proven(2, 2);
    SharePlace q[3];
    auto giveWays = [](SharePlace*) { FAIL() << "a proven key's place gave way"; };
    for (SharePlace& place : q) place.giveWay = giveWays;
    proven.Prove(Key(1).data());
    proven.Prove(Key(2).data());
    ASSERT_EQ(proven.Take(Key(1).data(), &q[0]), FairShares::Taken::kTaken);
    ASSERT_EQ(proven.Take(Key(2).data(), &q[1]), FairShares::Taken::kTaken);
    EXPECT_EQ(proven.Take(Key(1).data(), &q[2]), FairShares::Taken::kPoolFull);
    for (SharePlace& place : q) proven.Give(&place);
}

// Pools that share proofs: a login proven in one of them (the web API's)
// keeps the key's reserve in another (the mail relay's), whichever pool saw
// it, and a key proven only by the process (ProveShared) too; a pool that
// shares none still ties it with the flood. Keys of their own: the proofs
// of the process outlive the test.
TEST(FairShares, ProofsSharedByPoolsKeepTheReserveInEach) {
    auto key = [](u32 n) {
        std::vector<u8> k(FairShares::kKeySize);
        FairShares::KeyOfIPv4(0x0a590000 + n, k.data());
        return k;
    };
    FairShares web(4, 4), mail(4, 4), apart(4, 4);
    web.SetSharedProofs(true);
    mail.SetSharedProofs(true);
    web.Prove(key(1).data());
    FairShares::ProveShared(key(2).data());
    EXPECT_TRUE(mail.IsProven(key(1).data()));
    EXPECT_TRUE(web.IsProven(key(2).data()));
    EXPECT_FALSE(apart.IsProven(key(1).data()));
    EXPECT_FALSE(mail.IsProven(key(3).data()));
    SharePlace flood[2][4], newcomer[2][4];
    int n = 0;
    for (FairShares* pool : {&mail, &apart}) {
        SharePlace* places = flood[n];
        for (u32 i = 0; i < 4; ++i) ASSERT_TRUE(FairShares::IsTaken(pool->Take(key(100 + i).data(), &places[i])));
        // Unproven: tied with the flood, refused.
        EXPECT_EQ(pool->Take(key(3).data(), &newcomer[n][0]), FairShares::Taken::kPoolFull);
        const FairShares::Taken want = pool == &mail ? FairShares::Taken::kTakenFromBiggest : FairShares::Taken::kPoolFull;
        EXPECT_EQ(pool->Take(key(1).data(), &newcomer[n][1]), want) << (pool == &mail ? "sharing" : "apart");
        EXPECT_EQ(pool->Take(key(2).data(), &newcomer[n][2]), want) << (pool == &mail ? "sharing" : "apart");
        for (SharePlace& place : flood[n]) pool->Give(&place);
        for (SharePlace& place : newcomer[n]) pool->Give(&place);
        ++n;
    }
}

// The random source of a test: the fraction of the range it returns.
u32 FixedRandom(void* context) { return *static_cast<u32*>(context); }
u32 Fraction(double f) { return static_cast<u32>(f * 4294967296.0); }

// Under pressure (start 8 of 16 places, 30 %), newcomers of unproven keys
// that tie with the biggest holder are dropped with a chance that rises
// from the rate at start to all at the capacity; below start, for a proven
// key, for a key two behind the biggest, and at a full pool (its own rule)
// none is dropped.
TEST(FairShares, TiedUnprovenNewcomersAreDroppedInProportionToThePressure) {
    struct Case {
        const char* name;
        u32 flood;      // keys 100.. holding one place each
        u32 bigHolder;  // places key 50 holds besides
        u32 newcomer;   // its key (1 is proven)
        double random;  // the fraction the source returns
        FairShares::Taken want;
    };
    using T = FairShares::Taken;
    const Case cases[] = {
        {"below start", 7, 0, 9, 0.0, T::kTaken},
        {"at start, under the rate", 8, 0, 9, 0.29, T::kDropped},
        {"at start, over the rate", 8, 0, 9, 0.31, T::kTaken},
        // 12 of 16: 30 % + 70 % x 4/8 = 65 %.
        {"halfway, under its chance", 12, 0, 9, 0.64, T::kDropped},
        {"halfway, over its chance", 12, 0, 9, 0.66, T::kTaken},
        {"one below the capacity", 15, 0, 9, 0.9, T::kDropped},
        {"a proven key", 15, 0, 1, 0.0, T::kTaken},
        {"a key two behind the biggest", 10, 2, 9, 0.0, T::kTaken},
        // Full: the newcomer ties and is refused as before, not drawn for.
        {"full and tied", 16, 0, 9, 0.99, T::kPoolFull},
        {"full, proven", 16, 0, 1, 0.0, T::kTakenFromBiggest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FairShares pool(16, 4);
        pool.SetPressureDrop(8, 30);
        u32 random = Fraction(c.random);
        pool.SetRandom(FixedRandom, &random);
        pool.Prove(Key(1).data());
        std::vector<std::unique_ptr<SharePlace>> places;
        auto take = [&](u32 key) {
            places.push_back(std::make_unique<SharePlace>());
            return pool.Take(Key(key).data(), places.back().get());
        };
        // Filled with a source that never drops, then the case's.
        u32 never = ~0u;
        pool.SetRandom(FixedRandom, &never);
        for (u32 i = 0; i < c.bigHolder; ++i) ASSERT_TRUE(FairShares::IsTaken(take(50)));
        for (u32 i = 0; i < c.flood; ++i) ASSERT_TRUE(FairShares::IsTaken(take(100 + i))) << i;
        pool.SetRandom(FixedRandom, &random);
        const u64 dropped = pool.GetDropped();
        EXPECT_EQ(take(c.newcomer), c.want);
        EXPECT_EQ(places.back()->Held(), FairShares::IsTaken(c.want));
        EXPECT_EQ(pool.GetDropped() - dropped, c.want == T::kDropped ? 1u : 0u);
        for (auto& place : places) pool.Give(place.get());
        EXPECT_EQ(pool.Count(), 0u);
    }
}

// The pool's own random source drops about the rate's share at start;
// each newcomer of a key is drawn for anew.
TEST(FairShares, TheOwnRandomSourceDropsAboutTheRate) {
    FairShares pool(16, 4);
    pool.SetPressureDrop(8, 30);
    SharePlace held[8];
    for (u32 i = 0; i < 8; ++i) ASSERT_EQ(pool.Take(Key(100 + i).data(), &held[i]), FairShares::Taken::kTaken);
    constexpr int kTries = 4000;
    int dropped = 0;
    for (int i = 0; i < kTries; ++i) {
        SharePlace place;
        const FairShares::Taken taken = pool.TakeReclaiming(Key(9).data(), &place, -1);
        dropped += taken == FairShares::Taken::kDropped;
        pool.Give(&place);
    }
    EXPECT_NEAR(dropped, kTries * 0.3, kTries * 0.05);
    EXPECT_EQ(pool.GetDropped(), static_cast<u64>(dropped));
    for (SharePlace& place : held) pool.Give(&place);
}

// A place without a socket gives way through its hook.
TEST(FairShares, APlaceWithoutASocketGivesWayThroughItsHook) {
    FairShares pool(2, 2);
    static int called;
    called = 0;
    SharePlace a, b, c;
    a.giveWay = [](SharePlace*) { ++called; };
    pool.Take(Key(1).data(), &a);
    pool.Take(Key(1).data(), &b);
    EXPECT_EQ(pool.Take(Key(2).data(), &c), FairShares::Taken::kTakenFromBiggest);
    EXPECT_EQ(called, 1);
    for (SharePlace* place : {&a, &b, &c}) pool.Give(place);
}

// A client that closed (or reset) its connection before its session read
// that holds no place a newcomer needs: its own reconnect and another key
// get in, and a connection whose peer is merely silent never gives way.
TEST(FairShares, PlacesWhosePeerClosedGiveWayBeforeARefusal) {
    FairShares pool(3, 3);
    Pair closing, resetting, silent, fresh;
    SharePlace a, b, c, d, e;
    ASSERT_EQ(pool.Take(Key(1).data(), &a, closing.fds[0]), FairShares::Taken::kTaken);
    ASSERT_EQ(pool.Take(Key(1).data(), &b, silent.fds[0]), FairShares::Taken::kTaken);
    ASSERT_EQ(pool.Take(Key(2).data(), &c, resetting.fds[0]), FairShares::Taken::kTaken);
    // Nobody closed yet: key 1's next is refused, reclaiming or not.
    EXPECT_EQ(pool.TakeReclaiming(Key(1).data(), &d, fresh.fds[0]), FairShares::Taken::kPoolFull);
    EXPECT_FALSE(d.Held());
    // Key 1's first client closes its end, key 2's resets (unread data).
    close(closing.fds[1]);
    closing.fds[1] = -1;
    send(resetting.fds[0], "x", 1, MSG_NOSIGNAL);
    linger hard{1, 0};
    setsockopt(resetting.fds[1], SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    shutdown(resetting.fds[1], SHUT_RDWR);
    EXPECT_EQ(pool.Take(Key(1).data(), &d, fresh.fds[0]), FairShares::Taken::kPoolFull);
    EXPECT_EQ(pool.TakeReclaiming(Key(1).data(), &d, fresh.fds[0]), FairShares::Taken::kTaken);
    EXPECT_TRUE(a.yielding);
    EXPECT_TRUE(c.yielding);
    EXPECT_FALSE(b.yielding);
    EXPECT_EQ(pool.CountOf(Key(1).data()), 3u);  // the yielding one until it is given back
    EXPECT_EQ(pool.TakeReclaiming(Key(3).data(), &e, -1), FairShares::Taken::kTaken);
    // Full with live peers again: nothing more gives way.
    SharePlace f;
    EXPECT_EQ(pool.TakeReclaiming(Key(1).data(), &f, -1), FairShares::Taken::kPoolFull);
    EXPECT_FALSE(b.yielding);
    EXPECT_FALSE(d.yielding);
    for (SharePlace* place : {&a, &b, &c, &d, &e}) pool.Give(place);
    EXPECT_EQ(pool.Count(), 0u);
}

// A kept connection taken over by another client moves its place in one
// step: the kernel goes on watching its socket without a system call (a
// Give and a Take cost two), and a refused move leaves the place and the
// socket free.
TEST(FairShares, RetakeMovesAPlaceAndKeepsWatchingItsSocket) {
    FairShares pool(4, 2);
    Pair kept;
    SharePlace place;
    ASSERT_EQ(pool.Take(Key(1).data(), &place, kept.fds[0]), FairShares::Taken::kTaken);
    char dir[] = "/tmp/vx_retake_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/strace.log";
    {
        TraceSelf trace(log, {"-e", "trace=epoll_ctl"});
        if (!trace.attached) {
            pool.Give(&place);
            GTEST_SKIP() << "strace cannot trace this process";
        }
        EXPECT_EQ(pool.Retake(Key(2).data(), &place, kept.fds[0]), FairShares::Taken::kTaken);
    }
    std::ifstream in(log);
    size_t calls = 0;
    for (std::string line; std::getline(in, line);) calls += line.find("epoll_ctl(") != std::string::npos;
    EXPECT_EQ(calls, 0u);
    unlink(log.c_str());
    rmdir(dir);
    EXPECT_EQ(pool.CountOf(Key(1).data()), 0u);
    EXPECT_EQ(pool.CountOf(Key(2).data()), 1u);
    // Still watched: the peer's close makes it give way.
    close(kept.fds[1]);
    kept.fds[1] = -1;
    EXPECT_EQ(pool.YieldClosed(), 1u);
    EXPECT_TRUE(place.yielding);
    pool.Give(&place);

    // Key 3 holds its share: the move is refused, the place holds none and
    // its socket's close is no report for it.
    Pair other;
    SharePlace full[2], moving;
    for (SharePlace& p : full) ASSERT_TRUE(FairShares::IsTaken(pool.Take(Key(3).data(), &p, -1)));
    ASSERT_EQ(pool.Take(Key(4).data(), &moving, other.fds[0]), FairShares::Taken::kTaken);
    EXPECT_EQ(pool.Retake(Key(3).data(), &moving, other.fds[0]), FairShares::Taken::kKeyFull);
    EXPECT_FALSE(moving.Held());
    EXPECT_EQ(pool.CountOf(Key(4).data()), 0u);
    close(other.fds[1]);
    other.fds[1] = -1;
    EXPECT_EQ(pool.YieldClosed(), 0u);
    for (SharePlace& p : full) pool.Give(&p);
    EXPECT_EQ(pool.Count(), 0u);
}

// Random takes and gives against a model: the pool's active places never
// pass its capacity, no key passes its share, and a refusal happens only
// when the model says so.
// An upstream socket gets its place before it connects: a socket not
// connected yet reports a hang-up, which is no peer gone, and stays; a place
// that gave way before it named its socket has that socket shut down at once.
TEST(FairShares, SocketsNamedLateStayUntilConnectedOrEndAtOnceWhenTheirPlaceGaveWay) {
    FairShares pool(2, 2);
    const int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(unconnected, 0);
    SharePlace fresh;
    ASSERT_EQ(pool.Take(Key(1).data(), &fresh, -1), FairShares::Taken::kTaken);
    pool.Rebind(&fresh, unconnected);
    EXPECT_EQ(pool.YieldClosed(), 0u);
    EXPECT_FALSE(fresh.yielding);
    pool.Give(&fresh);
    close(unconnected);

    Pair late;
    SharePlace first, second, newcomer;
    ASSERT_EQ(pool.Take(Key(1).data(), &first, -1), FairShares::Taken::kTaken);
    ASSERT_EQ(pool.Take(Key(1).data(), &second, -1), FairShares::Taken::kTaken);
    ASSERT_EQ(pool.Take(Key(2).data(), &newcomer, -1), FairShares::Taken::kTakenFromBiggest);
    EXPECT_TRUE(first.yielding);
    EXPECT_FALSE(late.ShutDown());
    pool.Rebind(&first, late.fds[0]);
    EXPECT_TRUE(late.ShutDown());
    for (SharePlace* place : {&first, &second, &newcomer}) pool.Give(place);
    EXPECT_EQ(pool.Count(), 0u);
}

TEST(FairShares, RandomTakesAndGivesKeepTheShares) {
    const u32 capacity = 40, perKey = 12;
    FairShares pool(capacity, perKey);
    std::mt19937 random(7);
    struct Held {
        u32 key;
        std::unique_ptr<SharePlace> place;
    };
    std::vector<Held> held;
    auto active = [&](u32 key) {
        u32 n = 0;
        for (const Held& h : held) n += h.key == key && !h.place->yielding;
        return n;
    };
    for (int step = 0; step < 20000; ++step) {
        if (!held.empty() && random() % 3 == 0) {
            // Yielding places go first, as their owners see them end.
            size_t i = random() % held.size();
            for (size_t j = 0; j < held.size(); ++j)
                if (held[j].place->yielding) i = j;
            pool.Give(held[i].place.get());
            held.erase(held.begin() + static_cast<long>(i));
            continue;
        }
        const u32 key = random() % 6;
        u32 total = 0, top = 0;
        for (u32 k = 0; k < 6; ++k) {
            total += active(k);
            top = std::max(top, active(k));
        }
        const u32 has = active(key);
        auto place = std::make_unique<SharePlace>();
        place->giveWay = [](SharePlace*) {};
        const FairShares::Taken taken = pool.Take(Key(key).data(), place.get());
        if (has >= perKey) {
            EXPECT_EQ(taken, FairShares::Taken::kKeyFull) << step;
        } else if (total >= capacity) {
            EXPECT_EQ(taken, top >= has + 2 ? FairShares::Taken::kTakenFromBiggest : FairShares::Taken::kPoolFull)
                << step;
        } else {
            EXPECT_EQ(taken, FairShares::Taken::kTaken) << step;
        }
        if (FairShares::IsTaken(taken)) held.push_back({key, std::move(place)});
        u32 yielding = 0;
        for (const Held& h : held) yielding += h.place->yielding;
        ASSERT_LE(pool.Count() - yielding, capacity) << step;
        ASSERT_EQ(pool.Count(), held.size()) << step;
    }
    for (Held& h : held) pool.Give(h.place.get());
    EXPECT_EQ(pool.Count(), 0u);
}

// A place's descriptor closed before it was given back, while another
// descriptor still refers to its connection, and then given to another
// connection: the first connection's close never makes the second one's
// place give way.
TEST(FairShares, ACloseOfAConnectionWhoseDescriptorWasReusedYieldsNothing) {
    FairShares pool(2, 2);
    Pair first, second;
    SharePlace a, b, c;
    const int number = first.fds[0];
    ASSERT_EQ(pool.Take(Key(1).data(), &a, number), FairShares::Taken::kTaken);
    first.fds[0] = dup(number);
    ASSERT_EQ(dup2(second.fds[0], number), number);  // closes the first connection's descriptor
    pool.Give(&a);
    ASSERT_EQ(pool.Take(Key(1).data(), &b, number), FairShares::Taken::kTaken);
    ASSERT_EQ(pool.Take(Key(2).data(), &c, -1), FairShares::Taken::kTaken);
    close(first.fds[1]);
    first.fds[1] = -1;
    SharePlace d;
    EXPECT_EQ(pool.TakeReclaiming(Key(3).data(), &d, -1), FairShares::Taken::kPoolFull);
    EXPECT_FALSE(b.yielding);
    // The second connection's own close is found.
    close(second.fds[1]);
    second.fds[1] = -1;
    EXPECT_EQ(pool.TakeReclaiming(Key(3).data(), &d, -1), FairShares::Taken::kTaken);
    EXPECT_TRUE(b.yielding);
    for (SharePlace* place : {&b, &c, &d}) pool.Give(place);
    close(number);
}


// A place that names its session's wake has that session asked to end when
// it gives way, with the pool's reason: also when it gave way before the
// wake was named (a session resumed on another worker).
TEST(FairShares, APlaceGivingWayAsksItsSessionToEnd) {
    FairShares pool(2, 2);
    pool.SetReason("the test limit");
    Pair pa, pb;
    SharePlace a, b, newcomer;
    SessionWake wakeA, wakeB, wakeLate;
    ASSERT_EQ(pool.Take(Key(1).data(), &a, pa.fds[0]), FairShares::Taken::kTaken);
    ASSERT_EQ(pool.Take(Key(1).data(), &b, pb.fds[0]), FairShares::Taken::kTaken);
    pool.SetWake(&a, &wakeA);
    pool.SetWake(&b, &wakeB);
    EXPECT_FALSE(wakeA.Asked());
    ASSERT_EQ(pool.Take(Key(2).data(), &newcomer), FairShares::Taken::kTakenFromBiggest);
    EXPECT_TRUE(wakeA.Asked()) << "the oldest place gave way";
    EXPECT_STREQ(wakeA.GetReason(), "the test limit");
    EXPECT_TRUE(pa.ShutDown());
    EXPECT_FALSE(wakeB.Asked());
    pool.SetWake(&a, &wakeLate);
    EXPECT_TRUE(wakeLate.Asked()) << "a wake named after the place gave way";
    // Given back, the place names no wake: a later holder's yield asks none.
    pool.Give(&a);
    EXPECT_EQ(a.wake, nullptr);
    pool.Give(&b);
    pool.Give(&newcomer);
}

}  // namespace
