/*
 * Checks which of three sockets ends a wait for client activity and how. Connected socket pairs
 * stand for client, server and shutdown signal; a test makes one side ready by writing to or
 * closing its peer. The outcome, a plain return or the text of the thrown error, is then compared
 * as a string.
 */
#include "net/client/ClientActivityWait.h"

#include <gtest/gtest.h>

#include <string>

#include "SocketTestUtil.h"
#include "net/socket/FNetwork.h"

namespace {

std::string WaitError(ClientActivityWait& wait, FNetwork* server, const FNetwork* client) {
    try {
        wait.WaitForClientActivity(server, false, nullptr);
    } catch (const FX_NetworkError& e) {
        // Whichever side ended the wait, the error names the client socket as its source, also for
        // server data and shutdown.
        EXPECT_EQ(e.GetSource(), client);
        EXPECT_FALSE(e.IsClosedByPeer());
        return e.GetText();
    }
    return "returned";
}

class ClientActivityWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        nettest::ConnectPair(clientPeer_, client_);
        nettest::ConnectPair(serverPeer_, server_);
        nettest::ConnectPair(shutdownPeer_, shutdown_);
        client_.SetReceiveTimeout(10000);
        server_.SetReceiveTimeout(10000);
    }
    FNetwork clientPeer_, client_, serverPeer_, server_, shutdownPeer_, shutdown_;
};

TEST_F(ClientActivityWaitTest, ClientDataReturnsServerDataAndShutdownThrow) {
    ClientActivityWait wait(&client_, &shutdown_);
    ASSERT_TRUE(clientPeer_.Write("x", 1));
    EXPECT_EQ(WaitError(wait, &server_, &client_), "returned");
    char c;
    // The byte is taken off so that the client is no longer ready in the next wait; the server's
    // byte goes the same way below.
    client_.Read(&c, 1);

    ASSERT_TRUE(serverPeer_.Write("y", 1));
    EXPECT_EQ(WaitError(wait, &server_, &client_), "close by server");
    server_.Read(&c, 1);

    ASSERT_TRUE(shutdownPeer_.Write("z", 1));
    EXPECT_EQ(WaitError(wait, &server_, &client_), "timeout while receiving, process shutdown");
}

TEST_F(ClientActivityWaitTest, TimeOutIsTheSmallerOfClientAndServer) {
    ClientActivityWait wait(&client_, &shutdown_);
    // The client keeps its 10000 from SetUp, so the wait has to follow the server's 100.
    server_.SetReceiveTimeout(100);
    EXPECT_EQ(WaitError(wait, &server_, &client_), "timeout while receiving");
}

TEST_F(ClientActivityWaitTest, CloseModeDropsReadySidesAndReturnsWhenNothingIsLeft) {
    ClientActivityWait wait(&client_, nullptr);
    ASSERT_TRUE(clientPeer_.Write("x", 1));
    serverPeer_.Close();
    wait.WaitForClientActivity(&server_, true, nullptr);  // both dropped: returns
}

}  // namespace
