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
#include "core/winport/ThreadClock.h"

namespace {

i64 Now100ns() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<i64>(FileTimeToU64(ft));
}

void PutNtp(u8* p, i64 time) {
    u64 since = static_cast<u64>(time - kNtpEpochFileTime);
    u32 seconds = static_cast<u32>(since / 10000000ull);
    u32 fraction = static_cast<u32>(((since % 10000000ull) << 32) / 10000000ull);
    for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(seconds >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) p[4 + i] = static_cast<u8>(fraction >> (24 - 8 * i));
}

enum class Reply { kGood, kShort, kZeroTransmit, kWrongOrigin, kTimeProtocol, kSilent };

// A UDP server on 127.0.0.1 that answers every request in the given way,
// ahead of the local clock by offset (100-ns units).
class FakeTimeServer {
public:
    FakeTimeServer(Reply reply, i64 offset, u16 port = 0) : m_reply(reply), m_offset(offset) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        socklen_t len = sizeof a;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeTimeServer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    std::string Text() const { return "127.0.0.1:" + std::to_string(m_port); }
    int requests() const { return m_requests; }

private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            u8 in[128];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(m_fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            m_requests++;
            if (m_reply == Reply::kSilent) continue;
            u8 out[48] = {};
            size_t size = 48;
            const i64 server = Now100ns() + m_offset;
            if (m_reply == Reply::kTimeProtocol) {
                u32 seconds = static_cast<u32>((server - kNtpEpochFileTime) / 10000000ll);
                for (int i = 0; i < 4; i++) out[i] = static_cast<u8>(seconds >> (24 - 8 * i));
                size = 4;
            } else {
                out[0] = 0x1C;
                if (n >= 48) memcpy(out + 24, in + 40, 8);
                PutNtp(out + 32, server);
                PutNtp(out + 40, server);
                if (m_reply == Reply::kShort) size = 47;
                if (m_reply == Reply::kZeroTransmit) memset(out + 40, 0, 8);
                if (m_reply == Reply::kWrongOrigin) out[31] ^= 1;
            }
            sendto(m_fd, out, size, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    Reply m_reply;
    i64 m_offset;
    int m_fd = -1;
    u16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

constexpr i64 kSecond = 10000000;

// The seconds of a "time deviation [-]S.HH sec" message; NAN otherwise.
double Seconds(const char* message) {
    unsigned whole = 0, hundredths = 0;
    int end = 0;
    const bool negative = strncmp(message, "time deviation -", 16) == 0;
    const char* number = message + (negative ? 16 : 15);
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
    EXPECT_NEAR(static_cast<double>(offset), 2.0 * 3600 * kSecond, 0.5 * kSecond);
    EXPECT_EQ(server.requests(), 1);
}

TEST(TimeQuery, BadSntpRepliesAreFailedTries) {
    for (Reply reply : {Reply::kShort, Reply::kZeroTransmit, Reply::kWrongOrigin}) {
        FakeTimeServer server(reply, 0);
        ASSERT_TRUE(server.ok());
        i64 offset = 12345;
        EXPECT_FALSE(QueryOneTimeServer(server.Text().c_str(), &offset)) << static_cast<int>(reply);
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
    std::string gone = none->Text();
    delete none;
    EXPECT_EQ(QueryTimeServers(gone.c_str(), message, 0), -1);
    EXPECT_STREQ(message, "error: no timeserver reached");

    // Two servers, one hour and three hours ahead, and a dead one: the
    // average of those that answered.
    FakeTimeServer one(Reply::kGood, 3600 * kSecond), three(Reply::kGood, 3 * 3600 * kSecond);
    std::string list = " " + one.Text() + " ;" + gone + ",\t" + three.Text();
    EXPECT_EQ(QueryTimeServers(list.c_str(), message, 0), 1);
    EXPECT_NEAR(Seconds(message), 7200.0, 0.5) << message;

    // Under a second either way: the sign is not lost with the whole
    // seconds.
    for (i64 offset : {-kSecond * 3 / 4, kSecond * 3 / 4}) {
        FakeTimeServer near(Reply::kGood, offset);
        EXPECT_EQ(QueryTimeServers(near.Text().c_str(), message, 0), 1);
        EXPECT_NEAR(Seconds(message), offset / 1e7, 0.5) << message;
    }

    FakeTimeServer exact(Reply::kGood, 0);
    EXPECT_EQ(QueryTimeServers(exact.Text().c_str(), message, 0), 0);
    EXPECT_STREQ(message, "no time deviation to systemtime");

    FakeTimeServer far(Reply::kGood, -9 * 3600 * kSecond);
    EXPECT_EQ(QueryTimeServers(far.Text().c_str(), message, 0), -1);
    EXPECT_STREQ(message, "error: time deviation more than 8 hours");
    EXPECT_EQ(QueryTimeServers(far.Text().c_str(), message, kTimeAllowLargeDeviation), 1);
    EXPECT_NEAR(Seconds(message), -32400.0, 0.5) << message;
}

TEST(UdpExchange, OnlyThePeersReplyCounts) {
    FakeTimeServer server(Reply::kTimeProtocol, 0);
    ASSERT_TRUE(server.ok());
    const u16 port = htons(static_cast<u16>(std::stoi(server.Text().substr(10))));
    u8 reply[16];
    EXPECT_EQ(UdpExchange(htonl(INADDR_LOOPBACK), port, "", 0, reply, sizeof reply, 5000), 4);

    // A silent peer: -1 after the time-out, whatever others send meanwhile.
    FakeTimeServer silent(Reply::kSilent, 0);
    const u16 silentPort = htons(static_cast<u16>(std::stoi(silent.Text().substr(10))));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UdpExchange(htonl(INADDR_LOOPBACK), silentPort, "x", 1, reply, sizeof reply, 300), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
}

}  // namespace
