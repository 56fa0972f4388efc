#include "net/socket/FReadBuffer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>

#include "SocketTestUtil.h"
#include "net/socket/FNetwork.h"

namespace {

class FReadBufferTest : public ::testing::Test {
protected:
    void SetUp() override { nettest::ConnectPair(peer_, socket_); }
    void Send(const std::string& s) { ASSERT_TRUE(peer_.Write(s.data(), static_cast<u32>(s.size()))); }
    FNetwork peer_, socket_;
};

TEST_F(FReadBufferTest, LinesLoseTheirCrLfWhateverTheSplit) {
    FReadBuffer reader(&socket_);
    // Sent one byte at a time, lines arrive in many reads.
    std::thread writer([&] {
        for (char c : std::string("abc\r\nsecond line\n\r\nlast\r\n")) {
            peer_.Write(&c, 1);
        }
    });
    EXPECT_STREQ(reader.ReadUntilChar('\n'), "abc");
    EXPECT_STREQ(reader.ReadUntilChar('\n'), "second line");
    EXPECT_STREQ(reader.ReadUntilChar('\n'), "");
    EXPECT_STREQ(reader.ReadUntilChar('\n'), "last");
    writer.join();
    EXPECT_EQ(reader.GetBuffered(), 0u);
}

TEST_F(FReadBufferTest, EndPointerLeavesTheLineUnread) {
    FReadBuffer reader(&socket_);
    Send("GET / HTTP/1.0\r\n");
    char* end = nullptr;
    char* start = reader.ReadUntilChar('\n', &end);
    EXPECT_EQ(std::string(start, end), "GET / HTTP/1.0");  // end at the CR
    EXPECT_EQ(reader.GetBuffered(), 16u);                  // nothing consumed
    EXPECT_STREQ(reader.ReadUntilChar('\n'), "GET / HTTP/1.0");
}

TEST_F(FReadBufferTest, LineLengthLimit) {
    FReadBuffer reader(&socket_);
    // The longest line that fits: 16383 bytes and its LF fill the buffer.
    std::string longest(16383, 'a');
    Send("xy\n" + longest + "\n");
    EXPECT_STREQ(reader.ReadUntilChar('\n'), "xy");  // leaves 3 bytes at the front to move away
    EXPECT_EQ(std::string(reader.ReadUntilChar('\n')), longest);

    Send(std::string(16384, 'b') + "\n");
    try {
        reader.ReadUntilChar('\n');
        FAIL() << "16384 bytes without LF accepted";
    } catch (const FX_NetworkError& e) {
        EXPECT_STREQ(e.GetText(), "Maximum line-length reached");
        EXPECT_EQ(e.GetSource(), &socket_);
        EXPECT_FALSE(e.IsClosedByPeer());
    }
}

// Bytes put behind the reader that its buffer does not hold (a request
// head the listener collected) come out before the socket's own, in order
// and once, whichever way they are read; CopyUnread never waits on the
// socket.
TEST(FReadBufferPut, BytesBeyondTheBufferComeFirstInOrderAndOnce) {
    std::string put;
    for (int i = 0; put.size() < 40000; ++i) put += "line " + std::to_string(i) + std::string(i * 37 % 900, 'x') + "\n";
    const std::string after = "from the socket\n";
    enum Style { kLines, kReads, kCopies, kRequire };
    for (const Style style : {kLines, kReads, kCopies, kRequire}) {
        SCOPED_TRACE(style);
        FNetwork peer, socket;
        nettest::ConnectPair(peer, socket);
        FReadBuffer reader(&socket);
        // In two puts: the second lands behind the first.
        ASSERT_TRUE(reader.Put(reinterpret_cast<const u8*>(put.data()), 100));
        ASSERT_TRUE(reader.Put(reinterpret_cast<const u8*>(put.data()) + 100, static_cast<u32>(put.size() - 100)));
        EXPECT_EQ(reader.GetBuffered(), FReadBuffer::kCapacity);
        EXPECT_EQ(reader.GetUnread(), put.size());
        ASSERT_TRUE(peer.Write(after.data(), static_cast<u32>(after.size())));
        std::string got;
        char piece[7000];
        switch (style) {
            case kLines:
                while (got.size() < put.size() + after.size()) got += std::string(reader.ReadUntilChar('\n')) + "\n";
                break;
            case kReads:
                while (got.size() < put.size() + after.size()) got.append(piece, reader.Read(piece, 1000));
                break;
            case kCopies: {
                // A look leaves everything unread; taking stops at the socket.
                std::string look(put.size() + 10, '\0');
                EXPECT_EQ(reader.CopyUnread(look.data(), static_cast<u32>(look.size()), false), put.size());
                EXPECT_EQ(look.substr(0, put.size()), put);
                while (const u32 n = reader.CopyUnread(piece, sizeof piece, true)) got.append(piece, n);
                EXPECT_EQ(got, put);
                EXPECT_EQ(reader.GetUnread(), 0u);
                got += std::string(reader.ReadUntilChar('\n')) + "\n";
                break;
            }
            case kRequire:
                while (got.size() < put.size()) {
                    const u32 n = static_cast<u32>(std::min<size_t>(5000, put.size() - got.size()));
                    got.append(reinterpret_cast<const char*>(reader.Require(n)), n);
                }
                got += std::string(reader.ReadUntilChar('\n')) + "\n";
                break;
        }
        EXPECT_EQ(got.size(), put.size() + after.size());
        EXPECT_TRUE(got == put + after) << "bytes out of order, lost or twice";
        EXPECT_EQ(reader.GetUnread(), 0u);
    }
}

TEST_F(FReadBufferTest, ReadMergesBufferAndOneSocketReadAndKeepsALateErrorForTheNextCall) {
    FReadBuffer reader(&socket_);
    char* end;
    Send("wxyz!");
    reader.ReadUntilChar('!', &end);  // buffers "wxyz!" without consuming it
    EXPECT_EQ(reader.GetBuffered(), 5u);
    Send("more");
    char buf[10];
    // The 5 buffered bytes, then a single socket read for the rest.
    u32 n = reader.Read(buf, 10);
    EXPECT_EQ(std::string(buf, n), "wxyz!more");

    Send("abcd!");
    reader.ReadUntilChar('!', &end);
    EXPECT_EQ(*reader.Require(1), 'a');
    peer_.Close();
    // 4 buffered and a read that meets the close: the 4, no exception yet.
    EXPECT_EQ(reader.Read(buf, 10), 4u);
    EXPECT_EQ(std::string(buf, 4), "bcd!");
    // Nothing buffered: the close is thrown with its flag.
    try {
        reader.Read(buf, 10);
        FAIL() << "read past the close";
    } catch (const FX_NetworkError& e) {
        EXPECT_STREQ(e.GetText(), "closed while receiving");
        EXPECT_TRUE(e.IsClosedByPeer());
    }
}

// A reset is reported by the kernel once; a read after it sees an orderly
// end. The reader that returns the bytes it had must keep the reset for
// the next call, whichever reads next, or a cut body looks whole.
TEST(FReadBufferReset, ResetAfterBufferedBytesIsThrownByTheNextCall) {
    for (const bool lineRead : {false, true}) {
        FNetwork peer, socket;
        nettest::ConnectPair(peer, socket);
        FReadBuffer reader(&socket);
        char* end;
        ASSERT_TRUE(peer.Write("abcd!", 5));
        reader.ReadUntilChar('!', &end);
        linger hard = {1, 0};
        ASSERT_EQ(setsockopt(peer.GetDescriptor(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        peer.Close();
        // The reset has arrived once the socket reports it.
        pollfd p = {socket.GetDescriptor(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        char buf[10];
        EXPECT_EQ(reader.Read(buf, 10), 5u);
        try {
            if (lineRead)
                reader.ReadUntilChar('\n');
            else
                reader.Read(buf, 10);
            FAIL() << "the reset was dropped";
        } catch (const FX_NetworkError& e) {
            EXPECT_STREQ(e.GetText(), "error while receiving");
            EXPECT_FALSE(e.IsClosedByPeer());
        }
    }
}

}  // namespace
