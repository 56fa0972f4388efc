// The idle keep-alive sessions that make room at the session limit, on
// socket pairs: which one is shut down, and when.

#include "service/listen/IdleSessions.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// One session's connection: the session's end and its client's.
struct Pair {
    int session = -1;
    int client = -1;
    IdleSessions::Entry entry;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        session = fds[0];
        client = fds[1];
    }
    ~Pair() {
        close(session);
        close(client);
    }
    // True when the client sees its connection ended by the session side.
    bool ClientSeesEnd() const {
        char byte;
        return recv(client, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

TEST(IdleSessions, OldestIdleWithoutPendingRequestIsShutDownFirst) {
    Pair oldest, busy, newer;
    ASSERT_TRUE(IdleSessions::Enter(&oldest.entry, oldest.session));
    ASSERT_TRUE(IdleSessions::Enter(&busy.entry, busy.session));
    ASSERT_TRUE(IdleSessions::Enter(&newer.entry, newer.session));
    EXPECT_EQ(IdleSessions::GetIdleCount(), 3u);
    // The oldest one's client has just sent its next request: it is skipped.
    ASSERT_EQ(send(oldest.client, "G", 1, 0), 1);
    const u64 closedBefore = IdleSessions::GetClosedCount();

    IdleSessions::WantRoom(1);
    EXPECT_FALSE(oldest.ClientSeesEnd());
    EXPECT_TRUE(busy.ClientSeesEnd());
    EXPECT_FALSE(newer.ClientSeesEnd());
    EXPECT_EQ(IdleSessions::GetClosedCount(), closedBefore + 1);
    // The same room asked again closes nothing more.
    IdleSessions::WantRoom(1);
    EXPECT_FALSE(newer.ClientSeesEnd());

    EXPECT_TRUE(IdleSessions::Leave(&oldest.entry));
    EXPECT_FALSE(IdleSessions::Leave(&busy.entry));
    // One more client waits: the newer one goes too.
    IdleSessions::WantRoom(2);
    EXPECT_TRUE(newer.ClientSeesEnd());
    EXPECT_FALSE(IdleSessions::Leave(&newer.entry));
    EXPECT_EQ(IdleSessions::GetIdleCount(), 0u);
    IdleSessions::WantRoom(0);
}

TEST(IdleSessions, SessionTurningIdleWhileRoomIsWantedEndsAtOnce) {
    Pair first, second, third;
    // No idle session when the room is asked for.
    IdleSessions::WantRoom(1);
    EXPECT_FALSE(IdleSessions::Enter(&first.entry, first.session));
    EXPECT_TRUE(first.ClientSeesEnd());
    EXPECT_FALSE(IdleSessions::Leave(&first.entry));
    // That room is on its way: the next one waits as usual ...
    EXPECT_TRUE(IdleSessions::Enter(&second.entry, second.session));
    EXPECT_FALSE(second.ClientSeesEnd());
    // ... and once the waiting client has started, nothing more is wanted.
    IdleSessions::WantRoom(0);
    EXPECT_TRUE(IdleSessions::Enter(&third.entry, third.session));
    EXPECT_TRUE(IdleSessions::Leave(&second.entry));
    EXPECT_TRUE(IdleSessions::Leave(&third.entry));
    EXPECT_FALSE(third.ClientSeesEnd());
}

// A session whose next request waits elsewhere for its rest (nothing
// unread in its socket) is withdrawn: room is made by the next idle one,
// and the withdrawn one leaves as an idle one that was never chosen.
TEST(IdleSessions, WithdrawnSessionIsNeverChosen) {
    Pair begun, idle;
    ASSERT_TRUE(IdleSessions::Enter(&begun.entry, begun.session));
    ASSERT_TRUE(IdleSessions::Enter(&idle.entry, idle.session));
    IdleSessions::Withdraw(&begun.entry);
    EXPECT_EQ(IdleSessions::GetIdleCount(), 1u);
    IdleSessions::WantRoom(1);
    EXPECT_FALSE(begun.ClientSeesEnd());
    EXPECT_TRUE(idle.ClientSeesEnd());
    EXPECT_TRUE(IdleSessions::Leave(&begun.entry));
    EXPECT_FALSE(IdleSessions::Leave(&idle.entry));
    IdleSessions::WantRoom(0);
}

} // namespace
