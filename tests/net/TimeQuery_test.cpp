// The clock check against fake time servers on 127.0.0.1. The system clock
// is never set here: no test passes kTimeSetClock.

#include "net/time/TimeQuery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/netbase/UdpDatagram.h"
#include "tests/support/FakeTimeServer.h"
#include "core/winport/ThreadClock.h"

namespace {

using timetest::FakeTimeServer;
using timetest::Reply;

// Offsets count in units of 100 ns, ten million to the second.
constexpr i64 kSecond = 10000000;

// The seconds of a "time deviation [-]S.HH sec" message; NAN otherwise.
double Seconds(const char* message) {
    // The sign is taken from the text and applied last, since a whole part of 0 cannot carry it:
    // "time deviation -0.75 sec" gives whole 0, hundredths 75 and the value -0.75.
    unsigned whole = 0, hundredths = 0;
    int end = 0;
    const bool negative = strncmp(message, "time deviation -", 16) == 0;
    const char* number = message + (negative ? 16 : 15);
    // %n is not counted in sscanf's result and is stored only once " sec" has matched, so end == 0
    // means the unit is missing and number[end] != 0 means text follows it. The isdigit check
    // refuses a blank or a sign, which %u would accept. The NAN returned makes any EXPECT_NEAR on
    // it fail.
    if (strncmp(message, "time deviation ", 15) != 0 ||
        sscanf(number, "%u.%2u sec%n", &whole, &hundredths, &end) != 2 || end == 0 || number[end] != 0 ||
        !isdigit(static_cast<unsigned char>(number[0])))
        return NAN;
    const double value = whole + hundredths / 100.0;
    return negative ? -value : value;
}

TEST(TimeQuery, SntpOffsetOfAServerAhead) {
    FakeTimeServer server(Reply::kGood, 2 * 3600 * kSecond);
    ASSERT_TRUE(server.ok());
    i64 offset = 0;
    ASSERT_TRUE(QueryOneTimeServer(server.Text().c_str(), &offset));
    // Half a second of slack covers the time the exchange itself takes.
    EXPECT_NEAR(static_cast<double>(offset), 2.0 * 3600 * kSecond, 0.5 * kSecond);
    EXPECT_EQ(server.requests(), 1);
}

TEST(TimeQuery, BadSntpRepliesAreFailedTries) {
    for (Reply reply : {Reply::kShort, Reply::kZeroTransmit, Reply::kWrongOrigin}) {
        FakeTimeServer server(reply, 0);
        ASSERT_TRUE(server.ok());
        // A recognisable value that a failed query must leave as it was.
        i64 offset = 12345;
        EXPECT_FALSE(QueryOneTimeServer(server.Text().c_str(), &offset)) << static_cast<int>(reply);
        // Each unusable reply costs one try, and the query gives up after three.
        EXPECT_EQ(server.requests(), 3) << static_cast<int>(reply);
        EXPECT_EQ(offset, 12345);
    }
}

TEST(TimeQuery, TimeProtocolOffset) {
    FakeTimeServer server(Reply::kTimeProtocol, -3600 * kSecond);
    ASSERT_TRUE(server.ok());
    i64 offset = 0;
    ASSERT_TRUE(QueryTimeProtocol(htonl(INADDR_LOOPBACK), htons(std::stoi(server.Text().substr(10))), &offset));
    // Whole seconds on the wire.
    EXPECT_NEAR(static_cast<double>(offset), -3600.0 * kSecond, 1.5 * kSecond);
}

TEST(TimeQuery, PortThirtySevenSelectsTheTimeProtocol) {
    FakeTimeServer server(Reply::kTimeProtocol, 600 * kSecond, 37);
    // Ports below 1024 often need special rights, so a failed bind skips the test instead of
    // failing it.
    if (!server.ok()) GTEST_SKIP() << "port 37 is not free here";
    i64 offset = 0;
    ASSERT_TRUE(QueryOneTimeServer("127.0.0.1:37", &offset));
    EXPECT_NEAR(static_cast<double>(offset), 600.0 * kSecond, 1.5 * kSecond);
}

TEST(TimeQuery, ServerListOutcomes) {
    char message[64];
    EXPECT_EQ(QueryTimeServers("", message, 0), -1);
    EXPECT_STREQ(message, "error: no timeserver defined");
    EXPECT_EQ(QueryTimeServers(nullptr, message, 0), -1);

    // Nobody listens: refused at once.
    FakeTimeServer* none = new FakeTimeServer(Reply::kGood, 0);
    // The address is copied before the server is deleted; the freed port then stands for a server
    // that does not answer.
    std::string gone = none->Text();
    delete none;
    EXPECT_EQ(QueryTimeServers(gone.c_str(), message, 0), -1);
    EXPECT_STREQ(message, "error: no timeserver reached");

    // Two servers, one hour and three hours ahead, and a dead one: the
    // average of those that answered.
    FakeTimeServer one(Reply::kGood, 3600 * kSecond), three(Reply::kGood, 3 * 3600 * kSecond);
    // Mixes blanks, a semicolon, a comma and a tab as separators. The dead server must not count
    // in the divisor: (3600 + 10800) / 2 is 7200 seconds, while dividing by three would give 4800.
    std::string list = " " + one.Text() + " ;" + gone + ",\t" + three.Text();
    EXPECT_EQ(QueryTimeServers(list.c_str(), message, 0), 1);
    EXPECT_NEAR(Seconds(message), 7200.0, 0.5) << message;

    // Under a second either way: the sign is not lost with the whole
    // seconds.
    for (i64 offset : {-kSecond * 3 / 4, kSecond * 3 / 4}) {
        // The offsets are 7,500,000 units, or 0.75 seconds, either way. A lost sign would be 1.5
        // seconds off, well outside the tolerance of 0.5.
        FakeTimeServer near(Reply::kGood, offset);
        EXPECT_EQ(QueryTimeServers(near.Text().c_str(), message, 0), 1);
        EXPECT_NEAR(Seconds(message), offset / 1e7, 0.5) << message;
    }

    FakeTimeServer exact(Reply::kGood, 0);
    // The result 0 comes with a message of its own that holds no number, so it is compared as text
    // and not passed to Seconds.
    EXPECT_EQ(QueryTimeServers(exact.Text().c_str(), message, 0), 0);
    EXPECT_STREQ(message, "no time deviation to systemtime");

    FakeTimeServer far(Reply::kGood, -9 * 3600 * kSecond);
    EXPECT_EQ(QueryTimeServers(far.Text().c_str(), message, 0), -1);
    EXPECT_STREQ(message, "error: time deviation more than 8 hours");
    // The same server, refused above for being nine hours behind, is accepted with this flag, and
    // the message then carries the full -9 * 3600 = -32400 seconds.
    EXPECT_EQ(QueryTimeServers(far.Text().c_str(), message, kTimeAllowLargeDeviation), 1);
    EXPECT_NEAR(Seconds(message), -32400.0, 0.5) << message;
}

TEST(UdpExchange, OnlyThePeersReplyCounts) {
    FakeTimeServer server(Reply::kTimeProtocol, 0);
    ASSERT_TRUE(server.ok());
    const u16 port = htons(static_cast<u16>(std::stoi(server.Text().substr(10))));
    u8 reply[16];
    // An empty datagram is enough to get an answer here, and the result is the number of bytes
    // received, four for this protocol.
    EXPECT_EQ(UdpExchange(htonl(INADDR_LOOPBACK), port, "", 0, reply, sizeof reply, 5000), 4);

    // A silent peer: -1 after the time-out, whatever others send meanwhile.
    FakeTimeServer silent(Reply::kSilent, 0);
    const u16 silentPort = htons(static_cast<u16>(std::stoi(silent.Text().substr(10))));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UdpExchange(htonl(INADDR_LOOPBACK), silentPort, "x", 1, reply, sizeof reply, 300), -1);
    // The lower bound shows that -1 came from waiting and not from an early error; 290 instead of
    // 300 allows for a wait that ends slightly early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
}

}  // namespace
