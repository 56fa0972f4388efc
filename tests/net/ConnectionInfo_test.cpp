// The transparent mode of a session.

#include "net/httpproto/ConnectionInfo.h"

#include <gtest/gtest.h>

#include "net/socket/FNetwork.h"

namespace {

TEST(ConnectionInfo, TransparentMode) {
    const u32 client = 0x0A000005;   // 10.0.0.5
    const u32 another = 0x0A000006;  // 10.0.0.6
    struct Case {
        u32 facility;
        u32 client;
        u32 spoofingOff;
        i32 mode;
    };
    const Case cases[] = {
        {0, client, 0, kModeTransparent},        // no facility: never spoofing
        {2, client, 0, kModeSpoofing},           // facility, nobody switched off
        {4, client, client, kModeTransparent},   // switched off for this client
        {4, client, another, kModeSpoofing},     // switched off for another one
    };
    for (const Case& c : cases)
        EXPECT_EQ(TransparentModeFor(c.facility, c.client, c.spoofingOff), c.mode)
            << c.facility << " " << c.client << " " << c.spoofingOff;
    ConnectionInfo info;
    EXPECT_EQ(info.mode, kModeExplicit);
    EXPECT_EQ(info.clientSecondIPv4, 0u);
}

TEST(ConnectionInfo, AddressesFromSocketsAndValues) {
    // The client address comes from an accepted loopback connection.
    FNetwork listener;
    listener.Listen(0x7F000001, 0);
    ASSERT_EQ(listener.GetLocalAddress(), 1);
    const u16 port = listener.GetLocal().GetPort();
    FNetwork client;
    client.ConnectIPv4(0x7F000001, port, 0, 0, false);
    FNetwork accepted;
    listener.Accept(accepted, 10000);

    ConnectionInfo info;
    EXPECT_TRUE(info.clientAddress.IsEmpty());
    EXPECT_TRUE(info.serverAddress.IsEmpty());
    info.SetClientFromSocket(accepted);
    EXPECT_TRUE(info.clientAddress.IsIPv4());
    EXPECT_EQ(info.clientAddress.GetIPv4(), 0x7F000001u);
    EXPECT_EQ(info.clientAddress.GetPort(), client.GetLocal().GetPort());
    // No secondary address on the socket: none recorded.
    EXPECT_EQ(info.clientSecondIPv4, 0u);

    // A server address of another length empties it rather than keeping a
    // stale one.
    info.SetServerAddress(FSockAddr::FromIPv4(0x0A000001));
    EXPECT_EQ(info.serverAddress.GetIPv4(), 0x0A000001u);
    EXPECT_EQ(info.serverAddress.GetPort(), 0);
    FSockAddr none;
    info.SetServerAddress(none);
    EXPECT_TRUE(info.serverAddress.IsEmpty());
    // An unconnected socket has no peer: the client address is emptied.
    FNetwork unconnected;
    info.SetClientFromSocket(unconnected);
    EXPECT_TRUE(info.clientAddress.IsEmpty());
}

}  // namespace
