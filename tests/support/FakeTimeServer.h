/*
 * The constructor binds the socket and starts one thread; that thread then owns the
 * receive-and-reply loop until the destructor stops it. A request is counted first, then a reply
 * is built from the clock plus the offset and bent according to the chosen Reply. The test's
 * thread shares only the atomic stop flag and request counter with the loop; port, offset and
 * reply kind are fixed before the thread starts. Check ok() before using Text(), since a failed
 * bind leaves port 0 and no thread.
 */
#pragma once
// A fake time server for the tests: a UDP server on 127.0.0.1 that answers
// SNTP (or the time protocol of port 37) with the local clock moved by a
// given offset, or answers wrongly or not at all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/winport/ThreadClock.h"
#include "net/time/TimeQuery.h"

namespace timetest {

inline i64 Now100ns() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<i64>(FileTimeToU64(ft));
}

// Writes 8 big-endian bytes: whole seconds since kNtpEpochFileTime, then the rest as a fraction of
// 2^32. Half a second leaves 5,000,000 units, giving 0x80000000. The remainder is below 2^24, so
// the shift by 32 fits in 64 bits.
inline void PutNtp(u8* p, i64 time) {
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
        // With port 0 the kernel picks a free port, and getsockname writes it back into a.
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
        // The thread must be joined before the socket is closed, because Serve still polls it.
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
            // The 20 ms limit lets the loop notice m_stop when no request comes.
            if (poll(&p, 1, 20) != 1) continue;
            u8 in[128];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(m_fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            // Counted before the silent case, so a test can see that an unanswered request
            // arrived.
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
                // Echoes the request's transmit timestamp as the origin timestamp; a shorter
                // request leaves it zero.
                if (n >= 48) memcpy(out + 24, in + 40, 8);
                PutNtp(out + 32, server);
                PutNtp(out + 40, server);
                if (m_reply == Reply::kShort) size = 47;
                if (m_reply == Reply::kZeroTransmit) memset(out + 40, 0, 8);
                // One flipped bit in the last origin byte makes the echo differ from what was
                // sent.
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

}  // namespace timetest
