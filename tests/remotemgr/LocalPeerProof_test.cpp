// The proof of a peer on this host: from socket tables written as the
// kernel writes them, and from the kernel itself (its lookup and its
// tables) for real loopback connections (open, half-closed and closed peers, IPv4, IPv6 and an IPv4
// client of a dual-stack listener).

#include "net/socket/LocalPeerProof.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

// A line of /proc/net/tcp: sl local rem st tx:rx tr:when retrnsmt uid timeout inode.
std::string Line(const char* local, const char* remote, const char* state, unsigned uid, unsigned long inode) {
    char text[256];
    snprintf(text, sizeof text,
             "   7: %s %s %s 00000000:00000000 00:00000000 00000000 %5u        0 %lu 1 "
             "0000000000000000 20 4 30 10 -1\n",
             local, remote, state, uid, inode);
    return text;
}

TEST(LocalPeerProof, OnlyAnEstablishedSocketOfAProcessProvesItsOwner) {
    const char* peer = "0100007F:D431";  // 127.0.0.1:54321
    const char* local = "0100007F:3D17"; // 127.0.0.1:15639
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                               "retrnsmt   uid  timeout inode\n";
    struct Case {
        const char* name;
        std::string rows;
        bool found;
        unsigned uid;
    } cases[] = {
        // A closed client leaves lines of no process (uid 0, inode 0).
        {"time-wait only", Line(peer, local, "06", 0, 0), false, 0},
        {"fin-wait-2 only", Line(peer, local, "05", 0, 0), false, 0},
        {"fin-wait-1 with its inode", Line(peer, local, "04", 0, 4242), false, 0},
        {"established without inode", Line(peer, local, "01", 0, 0), false, 0},
        {"our own socket", Line(peer, local, "01", 0, 999), false, 0},
        {"another peer's socket", Line("0100007F:D432", local, "01", 0, 77), false, 0},
        {"our side of the connection", Line(local, peer, "01", 0, 78), false, 0},
        // An old connection of the same four addresses before the live one.
        {"time-wait then established", Line(peer, local, "06", 0, 0) + Line(peer, local, "01", 65534, 4711), true,
         65534},
        {"established of root", Line(peer, local, "01", 0, 4712), true, 0},
        {"lower-case hex", Line("0100007f:d431", "0100007f:3d17", "01", 1000, 4713), true, 1000},
    };
    char path[] = "/tmp/peer-proof-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    TcpTableEndpoint peerEndpoint;
    TcpTableEndpoint localEndpoint;
    snprintf(peerEndpoint.text, sizeof peerEndpoint.text, "%s", peer);
    snprintf(localEndpoint.text, sizeof localEndpoint.text, "%s", local);
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::trunc) << header << c.rows;
        const LocalPeerOwner owner = FindLocalPeerOwner(path, peerEndpoint, localEndpoint, 999);
        EXPECT_EQ(owner.found, c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(owner.uid, c.uid) << c.name;
        }
    }
    unlink(path);
    EXPECT_FALSE(FindLocalPeerOwner(path, peerEndpoint, localEndpoint, 0).found);
}

TEST(LocalPeerProof, FormatsEndpointsAsTheKernelDoes) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(15639);
    inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    EXPECT_STREQ(FormatTcpTableEndpoint(&v4).text, "0100007F:3D17");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    EXPECT_STREQ(FormatTcpTableEndpoint(&v6).text, "00000000000000000000000001000000:01BB");
}

// A listener of family on address, a client of clientFamily connected to
// it as connectTo, and the accepted socket.
struct Pair {
    int listener = -1;
    int client = -1;
    int accepted = -1;
    bool Make(int family, const char* address, int clientFamily, const char* connectTo) {
        listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (family == AF_INET6) {
            int off = 0;
            setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        sockaddr_storage a{};
        socklen_t length = 0;
        if (!Fill(family, address, 0, &a, &length)) return false;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(listener, 4) != 0) return false;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        const u16 port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                                 : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
        client = socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage to{};
        if (!Fill(clientFamily, connectTo, port, &to, &length)) return false;
        if (connect(client, reinterpret_cast<sockaddr*>(&to), length) != 0) return false;
        accepted = accept(listener, nullptr, nullptr);
        return accepted >= 0;
    }
    static bool Fill(int family, const char* address, u16 port, sockaddr_storage* out, socklen_t* length) {
        if (family == AF_INET) {
            sockaddr_in* a = reinterpret_cast<sockaddr_in*>(out);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            *length = sizeof *a;
            return inet_pton(AF_INET, address, &a->sin_addr) == 1;
        }
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        *length = sizeof *a;
        return inet_pton(AF_INET6, address, &a->sin6_addr) == 1;
    }
    ~Pair() {
        for (int fd : {listener, client, accepted})
            if (fd >= 0) close(fd);
    }
};

u64 InodeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST(LocalPeerProof, ProvesALiveLoopbackPeerOnly) {
    struct Case {
        const char* name;
        int family;
        const char* address;
        int clientFamily;
        const char* connectTo;
    } cases[] = {
        {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {"IPv4 client of a dual-stack listener", AF_INET6, "::", AF_INET, "127.0.0.1"},
        {"IPv4-mapped client of a dual-stack listener", AF_INET6, "::", AF_INET6, "::ffff:127.0.0.1"},
        {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    };
    for (const Case& c : cases) {
        for (PeerLookup lookup : {PeerLookup::kKernelQuery, PeerLookup::kProcTables}) {
            const std::string name = std::string(c.name) + (lookup == PeerLookup::kProcTables ? " (tables)" : "");
            Pair p;
            if (!p.Make(c.family, c.address, c.clientFamily, c.connectTo)) {
                ADD_FAILURE() << name << ": no connection (" << errno << ")";
                continue;
            }
            const LocalPeerOwner owner = ProveLocalPeer(p.accepted, lookup);
            EXPECT_TRUE(owner.found) << name;
            EXPECT_EQ(owner.uid, static_cast<u32>(geteuid())) << name;
            EXPECT_EQ(owner.inode, InodeOf(p.client)) << name;
            EXPECT_TRUE(IsServiceUser(owner)) << name;
            EXPECT_TRUE(IsOwnSocketInode(owner.inode)) << name;

            // A peer that has half-closed, or closed, proves nothing: its line
            // is there, but no longer established (or no longer a process's).
            shutdown(p.client, SHUT_WR);
            EXPECT_FALSE(ProveLocalPeer(p.accepted, lookup).found) << name << " after shutdown";
            close(p.client);
            p.client = -1;
            EXPECT_FALSE(ProveLocalPeer(p.accepted, lookup).found) << name << " after close";
        }
    }
}

TEST(LocalPeerProof, NotASocketOrNotConnectedProvesNothing) {
    EXPECT_FALSE(ProveLocalPeer(-1).found);
    EXPECT_FALSE(ProveLocalPeer(0).found);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(ProveLocalPeer(fd).found);
    close(fd);
    EXPECT_FALSE(IsOwnSocketInode(0));
}

} // namespace
