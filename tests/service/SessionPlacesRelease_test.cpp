// A gateway session that ends gives back every place its client socket
// stands in before the socket closes. The kernel hands the closed number to
// the next descriptor at once (the next accepted client's): a place still
// naming it, asked to give way, would shut down that other client's
// connection.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string.h>

#include "net/client/FairShares.h"
#include "service/listen/AcceptedSession.h"
#include "service/upstream/ProtoGW.h"

namespace {

// Whether the peer of fd shut its end down (what fd reads is the end).
bool ShutDownByPeer(int fd) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(SessionPlacesRelease, AnEndedSessionsPlacesNeverShutDownTheNextConnection) {
    struct Row {
        const char* name;
        bool held;  // the session's place is among those held at the limit
    };
    for (const Row row : {Row{"worker place", false}, Row{"held place", true}}) {
        SCOPED_TRACE(row.name);
        // The busy client holds both places of a pool of two: the ending
        // session's and another.
        FairShares pool(2, 2);
        u8 busy[FairShares::kKeySize], other[FairShares::kKeySize];
        FairShares::KeyOfIPv4(0x7f000002, busy);
        FairShares::KeyOfIPv4(0x7f000003, other);
        int client[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
        auto* session = new AcceptedSession;
        session->socket.AdoptDescriptor(client[0]);
        memcpy(session->shareKey, busy, sizeof busy);
        SharePlace& place = row.held ? session->heldPlace : session->worker;
        ASSERT_EQ(pool.Take(busy, &place, client[0]), FairShares::Taken::kTaken);
        (row.held ? session->heldPlaces : session->workers) = &pool;
        SharePlace second;
        ASSERT_EQ(pool.Take(busy, &second), FairShares::Taken::kTaken);

        // The session ends: its socket closes before the record is freed.
        ProtoGW::connection::ReleaseSession(session);
        // Another client's connection gets the closed number.
        int next[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, next), 0);
        if (next[0] != client[0]) {
            ASSERT_EQ(dup2(next[0], client[0]), client[0]);
            close(next[0]);
        }

        // A newcomer takes a place: the busy client's oldest active place
        // gives way.
        SharePlace newcomer;
        EXPECT_TRUE(FairShares::IsTaken(pool.Take(other, &newcomer)));
        EXPECT_FALSE(ShutDownByPeer(next[1])) << "the next connection was shut down for the ended session";

        delete session;
        pool.Give(&second);
        pool.Give(&newcomer);
        close(client[0]);
        close(client[1]);
        close(next[1]);
    }
}

}  // namespace
