// The proof of a peer on this host: from socket tables written as the
// kernel writes them, and from the kernel itself (its lookup and its
// tables) for real loopback connections (open, half-closed and closed peers, IPv4, IPv6 and an IPv4
// client of a dual-stack listener).

#include "net/socket/LocalPeerProof.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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

// A listener in a process of its own (python3, as uid when not empty) on
// address:port (port 0: any); its port and pid. Ended by the destructor.
struct ForeignListener {
    int port = 0;
    int pid = 0;
    ForeignListener(const char* uid, const char* address, int wanted, bool v6only) {
        const std::string command =
            std::string(uid[0] != 0 ? std::string("setpriv --reuid=") + uid + " --regid=" + uid + " --clear-groups "
                                    : std::string()) +
            "python3 -c 'import os,socket,sys,time\n"
            "a=sys.argv[1]\n"
            "s=socket.socket(socket.AF_INET6 if \":\" in a else socket.AF_INET)\n"
            "if \":\" in a: s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,int(sys.argv[3]))\n"
            "s.bind((a,int(sys.argv[2])))\n"
            "s.listen()\n"
            "print(s.getsockname()[1],os.getpid(),flush=True)\n"
            "time.sleep(120)' " +
            address + " " + std::to_string(wanted) + " " + (v6only ? "1" : "0") + " </dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return;
        if (fscanf(pipe, "%d %d", &port, &pid) != 2) port = pid = 0;
        m_pipe = pipe;
    }
    ~ForeignListener() {
        if (pid > 0) kill(pid, SIGKILL);
        if (m_pipe != nullptr) pclose(m_pipe);
    }
    FILE* m_pipe = nullptr;
};

// Where a connection to 127.0.0.1:port would arrive, and whose it is: a
// socket of one other process of one user, on the address or a wildcard;
// never one of this process, nothing, or listeners of two users.
TEST(LocalPeerProof, FindsTheOwnerOfAForeignListenerOnly) {
    const u32 loopback = 0x7F000001u;
    u32 uid = 12345;
    // Nothing listens on a port just freed.
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(probe, 1), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const u16 ownPort = ntohs(at.sin_port);
    EXPECT_FALSE(FindForeignListenerOwner(loopback, ownPort, &uid)) << "a listener of this process";
    close(probe);
    EXPECT_FALSE(FindForeignListenerOwner(loopback, ownPort, &uid)) << "nothing listening";

    struct Case {
        const char* name;
        const char* uid;
        const char* address;
        bool v6only;
        u32 ask;  // the address asked for
        bool found;
        u32 owner;
    } cases[] = {
        {"same user, the address", "", "127.0.0.1", false, loopback, true, static_cast<u32>(geteuid())},
        {"bound to another loopback address", "", "127.0.0.1", false, 0x7F000002u, false, 0},
        {"another user, IPv4 wildcard", "65533", "0.0.0.0", false, loopback, true, 65533},
        {"another user, dual-stack IPv6 wildcard", "65533", "::", false, loopback, true, 65533},
        {"another user, IPv4-mapped address", "65533", "::ffff:127.0.0.1", false, loopback, true, 65533},
    };
    for (const Case& c : cases) {
        ForeignListener listener(c.uid, c.address, 0, c.v6only);
        ASSERT_GT(listener.port, 0) << c.name;
        uid = 12345;
        EXPECT_EQ(FindForeignListenerOwner(c.ask, static_cast<u16>(listener.port), &uid), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(uid, c.owner) << c.name;
        }
    }

    // Two users on one port (an IPv6-only wildcard and the IPv4 address):
    // whose the connection reaches is in doubt.
    ForeignListener first("65533", "::", 0, true);
    ASSERT_GT(first.port, 0);
    ForeignListener second("65532", "127.0.0.1", first.port, false);
    ASSERT_EQ(second.port, first.port);
    EXPECT_FALSE(FindForeignListenerOwner(loopback, static_cast<u16>(first.port), &uid));
}

} // namespace
