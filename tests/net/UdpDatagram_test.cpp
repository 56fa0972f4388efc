/*
 * Sends datagrams over loopback to a receiver bound on a system-chosen port, then reads them back
 * to check content, boundaries and the boolean result. Each test has its own receiver, so nothing
 * queued carries over.
 */
#include "core/netbase/UdpDatagram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "UdpReceiver.h"

namespace {

TEST(SendUdpDatagram, DeliversTheBytesAsOneDatagram) {
    UdpReceiver rx;
    ASSERT_TRUE(rx.ok());
    static const char kBytes[] = "log\0line\r\nwith binary \xff bytes";
    // The explicit length keeps the embedded NUL; sizeof is 30, so 29 bytes go out without the
    // terminator.
    const std::string payload(kBytes, sizeof(kBytes) - 1);
    ASSERT_TRUE(SendUdpDatagram(rx.addr(), rx.port(), payload.data(), static_cast<u32>(payload.size())));
    std::string got;
    ASSERT_TRUE(rx.Receive(&got));
    EXPECT_EQ(got, payload);
    EXPECT_FALSE(rx.Pending());
}

TEST(SendUdpDatagram, EachCallIsItsOwnDatagram) {
    UdpReceiver rx;
    ASSERT_TRUE(rx.ok());
    const char* lines[] = {"first", "second entry", "x"};
    for (const char* line : lines) ASSERT_TRUE(SendUdpDatagram(rx.addr(), rx.port(), line, strlen(line)));
    // All three are already queued, so a merged or reordered send would fail the comparison.
    for (const char* line : lines) {
        std::string got;
        ASSERT_TRUE(rx.Receive(&got));
        EXPECT_EQ(got, line);
    }
}

TEST(SendUdpDatagram, FalseWhenNothingWasSent) {
    UdpReceiver rx;
    ASSERT_TRUE(rx.ok());
    // An empty datagram reports 0 bytes sent.
    EXPECT_FALSE(SendUdpDatagram(rx.addr(), rx.port(), "", 0));
    // Larger than any UDP datagram: sendto refuses it.
    std::string huge(70000, 'x');
    EXPECT_FALSE(SendUdpDatagram(rx.addr(), rx.port(), huge.data(), static_cast<u32>(huge.size())));
    std::string got;
    // got starts empty, so only Receive returning true proves the arrival.
    ASSERT_TRUE(rx.Receive(&got));  // the empty one did go out
    EXPECT_EQ(got, "");
    // No truncated piece of the 70000 bytes was sent either.
    EXPECT_FALSE(rx.Pending());
}

}  // namespace
