// libFuzzer target: a time server's replies to the clock check, from a UDP
// server of this process on 127.0.0.1 that answers every request with the
// input's datagram. Byte 0 holds flags: bit 0 asks with the time protocol
// (4-byte replies) instead of SNTP; bit 1 writes the server's clock (the
// local clock moved by the signed 100-ns count of bytes 1-8) into the
// reply's receive and transmit times (the time protocol's seconds); bit 2
// echoes the request's transmit time as the originate time; bit 3 lists
// the server twice; bit 4 lifts the 8-hour limit. The rest is the reply.
//
// Checks: the outcome is one of the documented messages within the 40
// bytes the caller gives; a well-formed reply of a server less than 8 hours
// off gives a deviation of that server's offset, with its sign.

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/winport/ThreadClock.h"
#include "fuzz/LoopbackUdp.h"
#include "core/winport/TimeRecords.h"
#include "net/time/TimeQuery.h"

namespace {

constexpr i64 kSecond = 10000000;
constexpr i64 kEightHours = 28800 * kSecond;
constexpr size_t kMaxReply = 64;

i64 Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<i64>(FileTimeToU64(ft));
}

void PutNtp(u8* p, i64 time) {
    const u64 since = static_cast<u64>(time - kNtpEpochFileTime);
    const u32 seconds = static_cast<u32>(since / 10000000ull);
    const u32 fraction = static_cast<u32>(((since % 10000000ull) << 32) / 10000000ull);
    for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(seconds >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) p[4 + i] = static_cast<u8>(fraction >> (24 - 8 * i));
}

// What the server answers: shared with its thread.
struct Answer {
    std::mutex lock;
    u8 flags = 0;
    i64 delta = 0;
    u8 reply[kMaxReply] = {};
    size_t size = 0;
};

class Server {
public:
    Server() {
        m_fd = BindLoopbackUdp(&m_port);
        m_port = ntohs(m_port);
        std::thread([this] { Serve(); }).detach();
    }
    u16 Port() const { return m_port; }
    Answer answer;

private:
    void Serve() {
        for (;;) {
            u8 in[128];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m_fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            u8 out[kMaxReply];
            size_t size;
            {
                std::lock_guard<std::mutex> hold(answer.lock);
                size = answer.size;
                memcpy(out, answer.reply, size);
                const i64 server = Now() + answer.delta;
                if ((answer.flags & 1) != 0) {
                    if ((answer.flags & 2) != 0 && size >= 4) {
                        const u32 seconds = static_cast<u32>((server - kNtpEpochFileTime) / kSecond);
                        for (int i = 0; i < 4; i++) out[i] = static_cast<u8>(seconds >> (24 - 8 * i));
                    }
                } else {
                    if ((answer.flags & 2) != 0 && size >= 48) {
                        PutNtp(out + 32, server);
                        PutNtp(out + 40, server);
                    }
                    if ((answer.flags & 4) != 0 && size >= 32 && n >= 48) memcpy(out + 24, in + 40, 8);
                }
            }
            sendto(m_fd, out, size, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int m_fd = -1;
    u16 m_port = 0;
};

Server& TheServer() {
    static Server* server = new Server();
    return *server;
}

// The seconds of "time deviation [-]S.HH sec"; NAN for another text.
double Seconds(const char* message) {
    const bool negative = strncmp(message, "time deviation -", 16) == 0;
    if (strncmp(message, "time deviation ", 15) != 0) return NAN;
    const char* number = message + (negative ? 16 : 15);
    unsigned long long whole = 0;
    unsigned hundredths = 0;
    int end = 0;
    if (number[0] < '0' || number[0] > '9' || sscanf(number, "%llu.%2u sec%n", &whole, &hundredths, &end) != 2 ||
        number[end] != '\0')
        return NAN;
    const double value = static_cast<double>(whole) + hundredths / 100.0;
    return negative ? -value : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9 || size > 9 + kMaxReply) return 0;
    Server& server = TheServer();
    const u8 flags = data[0];
    i64 delta = 0;
    memcpy(&delta, data + 1, 8);
    // Within a century either way: the server's clock stays a time.
    constexpr i64 kCentury = 36525ll * 86400 * kSecond;
    if (delta > kCentury || delta < -kCentury) delta %= kCentury;
    {
        std::lock_guard<std::mutex> hold(server.answer.lock);
        server.answer.flags = flags;
        server.answer.delta = delta;
        server.answer.size = size - 9;
        memcpy(server.answer.reply, data + 9, size - 9);
    }
    const std::string one = "127.0.0.1:" + std::to_string(server.Port());
    if ((flags & 1) != 0) {
        i64 offset = 0;
        const bool ok = QueryTimeProtocol(htonl(INADDR_LOOPBACK), htons(server.Port()), &offset);
        if (ok != (size - 9 == 4)) abort();
        // Whole seconds on the wire, the local time of both ends averaged.
        if (ok && (flags & 2) != 0 && delta > -kEightHours && delta < kEightHours && llabs(offset - delta) > 2 * kSecond)
            abort();
        return 0;
    }
    const std::string list = (flags & 8) != 0 ? one + "; " + one : one;
    char message[48];
    memset(message, 'x', sizeof message);
    const auto started = std::chrono::steady_clock::now();
    const i32 result = QueryTimeServers(list.c_str(), message, (flags & 16) != 0 ? kTimeAllowLargeDeviation : 0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (memchr(message, 0, 40) == nullptr) abort();
    const double seconds = Seconds(message);
    switch (result) {
        case -1:
            if (strcmp(message, "error: no timeserver reached") != 0 &&
                strcmp(message, "error: time deviation more than 8 hours") != 0)
                abort();
            break;
        case 0:
            if (strcmp(message, "no time deviation to systemtime") != 0) abort();
            break;
        case 1:
            if (isnan(seconds)) abort();
            break;
        default:
            abort();
    }
    // A well-formed reply from a server off by half a second to 8 hours.
    const bool wellFormed = size - 9 == 48 && (flags & 6) == 6;
    if (wellFormed && llabs(delta) >= kSecond / 2 && llabs(delta) < kEightHours - kSecond) {
        if (result != 1) abort();
        // The server's clock is read between request and reply: the
        // offset is off by at most half the time the queries took, and the
        // message cuts to hundredths.
        if (fabs(seconds - static_cast<double>(delta) / kSecond) > elapsed / 2 + 0.02) abort();
    }
    return 0;
}
