// CTcpConnection against plain loopback sockets.

#include "net/tcp/CTcpConnection.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/containers/CMyStringListT.h"
#include "core/sync/WinportStore.h"
#include "net/socket/NetEnvironment.h"
#include "net/tcp/CListenSocketList.h"
#include "tests/net/TcpTestPeer.h"

using Clock = std::chrono::steady_clock;
using tcptest::Listener;

namespace {

// Network byte order, as sockaddr_in and ConnectIPv4 take it; addresses from Listener::Accept are
// compared in host order instead.
const u32 kLoop = htonl(INADDR_LOOPBACK);

// Copies the list into a vector so that a whole list can be compared at once.
std::vector<std::string> ListOf(CMyStringListT& list) {
    std::vector<std::string> out;
    for (CMyStringListT::Node* n = list.head; n != nullptr; n = n->next) out.push_back(n->Text());
    return out;
}

TEST(CTcpConnection, TalksSmtpWithAServer) {
    Listener server;
    ASSERT_GE(server.fd, 0);
    CTcpConnection conn(CMyStream::kReadBuffer | CMyStream::kWriteBuffer);
    // The port in the text wins over the default of 25 passed next to it. The default is in
    // network byte order, as is the port GetPeerPort returns.
    ASSERT_TRUE(conn.Connect(("127.0.0.1:" + std::to_string(server.port)).c_str(), htons(25), nullptr));
    EXPECT_TRUE(conn.IsOpen());
    EXPECT_STREQ(conn.GetPeerText(), "127.0.0.1");
    EXPECT_EQ(conn.GetPeerPort(), htons(server.port));
    // Connect succeeds before this call because the kernel completes the handshake for a listening
    // socket; one thread can therefore play both sides.
    int peer = server.Accept();
    ASSERT_GE(peer, 0);

    tcptest::SendText(peer, "250-mx.example.test greets you\r\n250-PIPELINING\r\n250 SIZE 1000\r\n");
    char reply[4096];
    CMyStringListT keywords;
    // A dash after the code announces another line and a blank marks the last. The flag keeps the
    // line ends between the lines, though not the final one. The keyword list leaves out the
    // greeting and the codes.
    EXPECT_EQ(conn.ReadSmtpReply(reply, true, sizeof reply, &keywords), 250);
    EXPECT_STREQ(reply, "250-mx.example.test greets you\r\n250-PIPELINING\r\n250 SIZE 1000");
    EXPECT_EQ(ListOf(keywords), (std::vector<std::string>{"PIPELINING", "SIZE 1000"}));

    // Joined by a blank without the flag; a line of 2 characters ends it
    // with -1.
    tcptest::SendText(peer, "220-a\r\n220 b\r\nOK\r\n");
    EXPECT_EQ(conn.ReadSmtpReply(reply, false, sizeof reply, nullptr), 220);
    EXPECT_STREQ(reply, "220-a 220 b");
    EXPECT_EQ(conn.ReadSmtpReply(reply, false, sizeof reply, nullptr), -1);

    EXPECT_GT(WriteLineCRLF(&conn, "EHLO %s", "gw.example.test"), 0u);
    conn.Flush();
    // The text has 20 characters, and WriteLineCRLF adds two for the line end.
    EXPECT_EQ(tcptest::ReceiveText(peer, 22), "EHLO gw.example.test\r\n");
    // A line longer than 4094 characters is cut there.
    std::string longText(5000, 'x');
    WriteLineCRLF(&conn, "%s", longText.c_str());
    conn.Flush();
    // 4094 characters and the line end make 4096 bytes; the other 906 characters are dropped and
    // not sent as a second line.
    EXPECT_EQ(tcptest::ReceiveText(peer, 4096), std::string(4094, 'x') + "\r\n");
    close(peer);
}

TEST(CTcpConnection, LongRepliesStayInsideTheBuffer) {
    Listener server;
    CTcpConnection conn(CMyStream::kReadBuffer);
    ASSERT_TRUE(conn.ConnectIPv4(kLoop, htons(server.port), 0, 0));
    int peer = server.Accept();
    // Twelve continuation lines of 200 bytes into a 2048-byte buffer: the
    // last lines overwrite each other instead of running past the end.
    std::string text;
    // Each line is 4 + 196 characters plus the line end, so twelve of them need 2424 bytes, more
    // than the 2048 offered.
    for (int i = 0; i < 12; i++) text += "250-" + std::string(196, static_cast<char>('a' + i)) + "\r\n";
    // An over-long line is cut at 1023 bytes and its rest skipped.
    text += "250 " + std::string(3000, 'z') + "\r\n354 next\r\n";
    tcptest::SendText(peer, text);
    // The 16 extra bytes hold a pattern that the call must leave alone; a changed one shows a
    // write past the size given.
    std::vector<char> reply(2048 + 16, '\x7f');
    // The code comes from the last line, even though the text of the reply did not fit.
    EXPECT_EQ(conn.ReadSmtpReply(reply.data(), true, 2048, nullptr), 250);
    for (size_t i = 2048; i < reply.size(); i++) ASSERT_EQ(reply[i], '\x7f') << i;
    // Getting 354 proves that the cut line was consumed up to its end; leftover z characters would
    // have been read as a reply.
    EXPECT_EQ(conn.ReadSmtpReply(reply.data(), true, 2048, nullptr), 354);
    close(peer);
}

TEST(CTcpConnection, ARefusedConnectEndsAtOnce) {
    u16 port;
    {
        Listener gone;
        port = gone.port;
    }
    CTcpConnection conn(CMyStream::kReadBuffer);
    conn.SetOptions(CTcpConnection::kBindHighPort);
    auto start = Clock::now();
    EXPECT_FALSE(conn.ConnectIPv4(kLoop, htons(port), 0, 0));
    EXPECT_EQ(conn.GetLastError(), static_cast<u32>(ECONNREFUSED));
    // The limit shows that a refusal is reported directly and doesn't wait for a time-out, even
    // with the high port option set.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(conn.IsOpen());
    // Unresolvable and empty hosts fail before any connect.
    EXPECT_FALSE(conn.Connect("", 25, nullptr));
    EXPECT_FALSE(conn.Connect(nullptr, 25, nullptr));
    EXPECT_FALSE(conn.Connect("127.0.0.1:0", 25, nullptr));
}

TEST(CTcpConnection, SourceAddressAndHighPortBinding) {
    Listener server(16, INADDR_ANY);
    CTcpConnection conn(CMyStream::kReadBuffer);
    ASSERT_TRUE(conn.Connect(("127.0.0.1:" + std::to_string(server.port)).c_str(), 25, "127.0.0.2"));
    u32 peer = 0;
    int accepted = server.Accept(&peer);
    EXPECT_EQ(peer, 0x7F000002u);
    close(accepted);

    CTcpConnection high(CMyStream::kReadBuffer);
    high.SetOptions(CTcpConnection::kBindHighPort);
    ASSERT_TRUE(high.ConnectIPv4(kLoop, htons(server.port), 0, 0));
    u16 local = 0;
    // The address is returned and the port stored through the pointer, both in network byte order.
    EXPECT_EQ(high.GetLocalAddress(&local), kLoop);
    EXPECT_GE(ntohs(local), 5001);
    EXPECT_LE(ntohs(local), 65533);
    close(server.Accept());
    // Setting the linger option gives 0 on an open connection and -1 after Close; the local
    // address likewise becomes 0, and its port pointer may be null.
    EXPECT_EQ(high.SetLinger(true, 2000), 0);
    high.Close();
    EXPECT_EQ(high.SetLinger(false, 0), -1);
    EXPECT_EQ(high.GetLocalAddress(nullptr), 0u);
}

// Read returns 0 for a time-out, a stop event and the end of the peer alike. GetLastError tells
// them apart: ETIMEDOUT, EINTR and 0 in that order.
TEST(CTcpConnection, TransfersEndAtTheTimeOutOrTheStopEvent) {
    Listener server;
    CTcpConnection conn(CMyStream::kReadBuffer);
    ASSERT_TRUE(conn.ConnectIPv4(kLoop, htons(server.port), 0, 0));
    int peer = server.Accept();

    char buf[16];
    // Nothing there: no wait at all.
    EXPECT_EQ(conn.ReadAvailable(buf, sizeof buf), 0u);
    // The time-out is in milliseconds. The lower limit of 290 below leaves some room for timer
    // rounding.
    conn.SetTimeout(300);
    auto start = Clock::now();
    EXPECT_EQ(conn.Read(buf, sizeof buf), 0u);
    auto took = Clock::now() - start;
    EXPECT_EQ(conn.GetLastError(), static_cast<u32>(ETIMEDOUT));
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(3));

    // The second argument makes this a manual-reset event: once set it stays set until ResetEvent.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop, nullptr);
    conn.SetStopEvent(stop);
    // With a time-out of 60 seconds, a read that ends within 5 was ended by the event.
    conn.SetTimeout(60000);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SetEvent(stop);
    });
    start = Clock::now();
    EXPECT_EQ(conn.Read(buf, sizeof buf), 0u);
    took = Clock::now() - start;
    setter.join();
    EXPECT_EQ(conn.GetLastError(), static_cast<u32>(EINTR));
    EXPECT_LT(took, std::chrono::seconds(5));
    // A stop event that is still set would end the following reads as well.
    ResetEvent(stop);

    // Data that is there is read without waiting, and with a time-out.
    tcptest::SendText(peer, "abcdef");
    // Asks for three of the six bytes; the others must stay available for the next call.
    EXPECT_EQ(conn.ReadWithTimeout(buf, 3, 5000), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // Returns the three bytes there are and doesn't wait to fill the buffer; a time-out of 0 is
    // enough for data that has arrived.
    EXPECT_EQ(conn.ReadWithTimeout(buf, sizeof buf, 0), 3u);
    EXPECT_EQ(std::string(buf, 3), "def");
    // The peer's end: 0 with no error.
    close(peer);
    EXPECT_EQ(conn.Read(buf, sizeof buf), 0u);
    EXPECT_EQ(conn.GetLastError(), 0u);
    // The connection outlives the handle, so it is detached from the event before the handle is
    // closed.
    conn.SetStopEvent(INVALID_HANDLE_VALUE);
    CloseHandle(stop);
}

TEST(CTcpConnection, AConnectThatGetsNoAnswerEndsAtTheTimeOut) {
    // A listener whose queue is full drops further SYNs: the connect hangs
    // on loopback without any traffic leaving the machine.
    Listener full(0);
    // These sockets occupy the accept queue and must stay open until the measured connect is over;
    // closing them earlier could make room.
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = kLoop;
        a.sin_port = htons(full.port);
        // The sockets don't block, so the call returns while the connect is still under way and
        // its result is of no interest.
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // Gives the filler connects time to reach the queue before the measured one starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CTcpConnection conn(CMyStream::kReadBuffer);
    conn.SetTimeout(700);
    auto start = Clock::now();
    bool connected = conn.ConnectIPv4(kLoop, htons(full.port), 0, 0);
    auto took = Clock::now() - start;
    for (int fd : fillers) close(fd);
    // How many connects fit beyond the queue is up to the kernel; if this one got through, there
    // is no time-out to measure.
    if (connected) GTEST_SKIP() << "this kernel accepted past the queue";
    EXPECT_EQ(conn.GetLastError(), static_cast<u32>(ETIMEDOUT));
    EXPECT_GE(took, std::chrono::milliseconds(690));
    EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(CListenSocketList, AcceptsOnAnyListenerAndReportsErrors) {
    // The wait method is a global setting, so the old one is put back at the end for the tests
    // that follow.
    const NetWaitMethod saved = GetNetWaitMethod();
    // Both ways of waiting must give the same results, so the whole sequence runs once with each.
    for (NetWaitMethod method : {NetWaitMethod::kEpoll, NetWaitMethod::kSelect}) {
        SetNetWaitMethod(method);
        CListenSocketList list;
        FString_G error;
        // Port 0 lets the kernel choose, which is why the same arguments can be added twice.
        ASSERT_EQ(list.AddListener(kLoop, 0, &error), 1) << error.CStr();
        ASSERT_EQ(list.AddListener(kLoop, 0, &error), 1) << error.CStr();
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // The list keeps the port it was given, which is 0, so the real one is asked from the
        // socket. The second listener is used to show that waiting isn't limited to the first.
        getsockname(list.Get(1)->socket, reinterpret_cast<sockaddr*>(&a), &len);
        const u16 port = a.sin_port;

        // The same address again: the bind message, the list unchanged.
        {
            Listener taken;
            EXPECT_EQ(list.AddListener(kLoop, htons(taken.port), &error), 0);
            EXPECT_EQ(std::string(error.CStr()), "error bind socket to address(127.0.0.1:" +
                                                     std::to_string(taken.port) + "). (errorcode " +
                                                     std::to_string(EADDRINUSE) + ",0)");
            EXPECT_EQ(list.GetCount(), 2u);
        }

        int client = socket(AF_INET, SOCK_STREAM, 0);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = kLoop;
        a.sin_port = port;
        // The connect completes without an accept, so AcceptAny below finds it waiting.
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        i32 accepted = -1;
        u32 peerAddr = 0, listenAddr = 0;
        u16 peerPort = 0, listenPort = 0;
        // The client came in on the second listener and the result is still 0: it means a
        // connection was accepted and is no index.
        EXPECT_EQ(list.AcceptAny(10000, &accepted, &peerAddr, &peerPort, &listenAddr, &listenPort), 0);
        EXPECT_GE(accepted, 0);
        EXPECT_EQ(peerAddr, kLoop);
        EXPECT_EQ(listenPort, 0);  // the listener was added with port 0
        close(accepted);
        close(client);

        auto start = Clock::now();
        // Nobody connects now, so the wait runs its 600 ms and ends with 258.
        EXPECT_EQ(list.AcceptAny(600, &accepted, &peerAddr, &peerPort, &listenAddr, &listenPort), 258);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(590));

        // Extra handles only while no listener exists.
        HANDLE events[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
        // Refused because two listeners are present; the list takes handles first and listeners
        // afterwards.
        EXPECT_FALSE(list.SetItems(events, 2));
        // Find compares the address and port given to AddListener. Both listeners match, and the
        // index of the first is returned; -1 means no match.
        EXPECT_EQ(list.Find(kLoop, 0), 0);
        EXPECT_EQ(list.Find(kLoop, htons(1)), -1);
        // Removing the listeners makes the list accept handles again.
        list.CloseAll();
        EXPECT_EQ(list.GetCount(), 0u);
        ASSERT_TRUE(list.SetItems(events, 2));
        ASSERT_EQ(list.AddListener(kLoop, 0, nullptr), 1);
        SetEvent(events[1]);
        // No client connects; the second handle is signalled and gives 2, which differs from the 0
        // of an accepted connection and the 258 of a time-out.
        EXPECT_EQ(list.AcceptAny(10000, &accepted, &peerAddr, &peerPort, &listenAddr, &listenPort), 2);
        CloseHandle(events[0]);
        CloseHandle(events[1]);
    }
    SetNetWaitMethod(saved);
}

}  // namespace
