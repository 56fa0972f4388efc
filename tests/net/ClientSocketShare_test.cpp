// The sockets a thread with a client's share opens count against that
// client in the pool: connects, listeners and accepted connections take a
// place before they open and give it back when they close (or move with
// MoveFrom); a full pool refuses with its text, makes the biggest holder's
// oldest socket give way, and closes idle kept connections first.

#include "net/client/ClientSocketShare.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/socket/FNetwork.h"

namespace {

// A loopback listener that accepts into the backlog only.
struct Listener {
    int fd = -1;
    u16 port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        listen(fd, 64);
        socklen_t len = sizeof sin;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    ~Listener() { close(fd); }
};

// The share of key n installed on this thread while it lives.
struct Installed {
    ClientSocketShare share;
    explicit Installed(FairShares* pool, u32 n = 1) {
        share.pool = pool;
        FairShares::KeyOfIPv4(0x0a000000 + n, share.key);
        ClientSocketShare::Install(&share);
    }
    ~Installed() { ClientSocketShare::Install(nullptr); }
};

// Connects socket to the listener: "" or the error's text.
std::string Connect(FNetwork& socket, const Listener& listener) {
    try {
        socket.ConnectIPv4(INADDR_LOOPBACK, listener.port, 0, 0, false);
        return "";
    } catch (const FX_NetworkError& e) {
        return e.GetText() != nullptr ? e.GetText() : "?";
    }
}

TEST(ClientSocketShare, SocketsOfAThreadWithAShareHoldPlacesUntilTheyClose) {
    Listener listener;
    FairShares pool(3, 3);
    u8 key[FairShares::kKeySize];
    {
        Installed installed(&pool);
        memcpy(key, installed.share.key, sizeof key);
        FNetwork a, b, c, d;
        EXPECT_EQ(Connect(a, listener), "");
        EXPECT_EQ(Connect(b, listener), "");
        FNetwork listening;
        listening.Listen(INADDR_LOOPBACK, 0);
        EXPECT_EQ(pool.CountOf(key), 3u);
        // The pool is full and the key is its only holder: refused, and
        // nothing is left open.
        EXPECT_EQ(Connect(c, listener), ClientSocketShare::RefusedText());
        EXPECT_FALSE(c.IsOpen());
        EXPECT_EQ(pool.CountOf(key), 3u);
        // Closing gives the place back; the next one fits.
        EXPECT_EQ(a.Close(), 0);
        EXPECT_EQ(pool.CountOf(key), 2u);
        EXPECT_EQ(Connect(c, listener), "");
        // A moved socket keeps its place, given back by its new owner.
        d.MoveFrom(c);
        EXPECT_EQ(pool.CountOf(key), 3u);
        d.Close();
        EXPECT_EQ(pool.CountOf(key), 2u);
        // An accepted connection is charged as well: with the peer's
        // socket the key holds its share, and the accept is refused.
        FNetwork peer, accepted;
        peer.ConnectIPv4(INADDR_LOOPBACK, listening.GetLocal().GetPort(), 0, 0, false);
        EXPECT_EQ(pool.CountOf(key), 3u);
        try {
            listening.Accept(accepted, 5000);
            ADD_FAILURE() << "accepted beyond the key's share";
        } catch (const FX_NetworkError& e) {
            EXPECT_STREQ(e.GetText(), ClientSocketShare::RefusedText());
        }
        EXPECT_FALSE(accepted.IsOpen());
        EXPECT_EQ(pool.CountOf(key), 3u);
    }
    EXPECT_EQ(pool.Count(), 0u);
}

TEST(ClientSocketShare, AThreadWithoutAShareOpensUncharged) {
    Listener listener;
    FairShares pool(1, 1);
    FNetwork a, b;
    EXPECT_EQ(Connect(a, listener), "");
    EXPECT_EQ(Connect(b, listener), "");
    EXPECT_EQ(pool.Count(), 0u);
}

TEST(ClientSocketShare, AFullPoolMakesTheBiggestHoldersOldestSocketGiveWay) {
    Listener listener;
    FairShares pool(3, 3);
    auto big = std::make_unique<Installed>(&pool, 1);
    FNetwork first, second, third;
    EXPECT_EQ(Connect(first, listener), "");
    EXPECT_EQ(Connect(second, listener), "");
    EXPECT_EQ(Connect(third, listener), "");
    big.reset();
    Installed other(&pool, 2);
    FNetwork newcomer;
    EXPECT_EQ(Connect(newcomer, listener), "");
    // The oldest socket was shut down: a receive sees it end at once.
    char c;
    EXPECT_EQ(recv(first.GetDescriptor(), &c, 1, MSG_DONTWAIT), 0);
    EXPECT_LT(recv(second.GetDescriptor(), &c, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(pool.GetYielded(), 1u);
}

// Idle kept connections, closed by the reclaimer as the pool asks.
struct IdleKeeper {
    std::vector<std::unique_ptr<FNetwork>> idle;
    u32 asked = 0;
    static u32 Reclaim(void* self, u32 count) {
        IdleKeeper* keeper = static_cast<IdleKeeper*>(self);
        ++keeper->asked;
        u32 closed = 0;
        while (closed < count && !keeper->idle.empty()) {
            keeper->idle.erase(keeper->idle.begin());
            ++closed;
        }
        return closed;
    }
};

TEST(ClientSocketShare, IdleKeptConnectionsCloseBeforeAnyoneGivesWayOrIsRefused) {
    Listener listener;
    FairShares pool(3, 3);
    IdleKeeper keeper;
    ClientSocketShare::SetIdleReclaimer(IdleKeeper::Reclaim, &keeper);
    {
        Installed installed(&pool, 1);
        FNetwork active;
        EXPECT_EQ(Connect(active, listener), "");
        for (int i = 0; i < 2; ++i) {
            keeper.idle.push_back(std::make_unique<FNetwork>());
            EXPECT_EQ(Connect(*keeper.idle.back(), listener), "");
        }
        EXPECT_EQ(keeper.asked, 0u);  // not asked while the pool has room
        // The same key, full pool: an idle one closes instead of a refusal.
        FNetwork next;
        EXPECT_EQ(Connect(next, listener), "");
        EXPECT_EQ(keeper.idle.size(), 1u);
        EXPECT_EQ(pool.GetYielded(), 0u);
        // With nothing idle left the refusal stands.
        keeper.idle.clear();
        FNetwork more;
        EXPECT_EQ(Connect(more, listener), "");
        FNetwork refused;
        EXPECT_EQ(Connect(refused, listener), ClientSocketShare::RefusedText());
    }
    ClientSocketShare::SetIdleReclaimer(nullptr, &keeper);
    EXPECT_EQ(pool.Count(), 0u);
}

}  // namespace
