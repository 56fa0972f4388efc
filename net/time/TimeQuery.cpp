/*
 * Measures how far the system clock is off by asking servers over UDP, and can set the clock by
 * the result. QueryTimeServers cuts the list into entries and passes each to QueryOneTimeServer,
 * which resolves it and picks the protocol by port. The protocol queries write an offset just when
 * they return true, so the caller can average what it collected. Times are signed 100-ns counts
 * since 1601, which makes an offset a plain subtraction.
 */
#include "net/time/TimeQuery.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/netbase/HostResolve.h"
#include "core/netbase/UdpDatagram.h"
#include "core/winport/ThreadClock.h"
#include "core/winport/TimeRecords.h"

namespace {

// Sizes the offsets array and ends the parse loop; entries beyond it are ignored.
constexpr u32 kMaxServers = 40;

i64 NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<i64>(FileTimeToU64(ft));
}

u32 ReadBigEndian32(const u8* p) {
    return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

void WriteBigEndian32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

// An NTP timestamp (seconds since 1900, 32-bit fraction) in 100-ns units.
i64 NtpToFileTime(const u8* p) {
    const u64 seconds = ReadBigEndian32(p);
    const u64 fraction = ReadBigEndian32(p + 4);
    // The fraction is in units of 2^-32 second: 0x80000000 * 10000000 >> 32 gives 5000000, half a
    // second. The 64-bit operands keep the product from overflowing.
    return kNtpEpochFileTime + static_cast<i64>(seconds * 10000000ull + ((fraction * 10000000ull) >> 32));
}

void FileTimeToNtp(i64 time, u8* p) {
    const u64 since1900 = static_cast<u64>(time - kNtpEpochFileTime);
    WriteBigEndian32(p, static_cast<u32>(since1900 / 10000000ull));
    // The remainder is below 10^7, so the shift by 32 still fits in 64 bits. 2500000 (a quarter
    // second) becomes 0x40000000.
    WriteBigEndian32(p + 4, static_cast<u32>(((since1900 % 10000000ull) << 32) / 10000000ull));
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

bool QuerySntp(u32 addr, u16 port, i64* offset) {
    for (u32 attempt = 0; attempt < kTimeQueryTries; attempt++) {
        u8 request[48] = {};
        // Binary 00 011 011: leap indicator 0, version 3, mode 3 (client).
        request[0] = 0x1B;
        const i64 sent = NowFileTime();
        FileTimeToNtp(sent, request + 40);
        // Larger than the 48 bytes accepted, so that a longer datagram does not pass as a valid
        // one after being cut.
        u8 reply[64];
        i32 got = UdpExchange(addr, port, request, sizeof request, reply, sizeof reply, kTimeQueryTimeoutMs);
        const i64 received = NowFileTime();
        if (got != 48 || ReadBigEndian32(reply + 40) == 0) continue;
        // The server echoes our transmit time: anything else answers
        // another request, or nobody's.
        if (memcmp(reply + 24, request + 40, 8) != 0) continue;
        // Averaging both directions cancels the travel time if it is equal each way. Sent 100,
        // server receive 160, server send 161, received 103: (60 + 58) / 2 = 59.
        const i64 serverReceive = NtpToFileTime(reply + 32);
        const i64 serverSend = NtpToFileTime(reply + 40);
        *offset = ((serverReceive - sent) + (serverSend - received)) / 2;
        return true;
    }
    return false;
}

bool QueryTimeProtocol(u32 addr, u16 port, i64* offset) {
    for (u32 attempt = 0; attempt < kTimeQueryTries; attempt++) {
        u8 reply[8];
        const i64 sent = NowFileTime();
        // An empty datagram is the whole request; the answer is four bytes of seconds since 1900.
        i32 got = UdpExchange(addr, port, "", 0, reply, sizeof reply, kTimeQueryTimeoutMs);
        const i64 received = NowFileTime();
        if (got != 4) continue;
        // The single server time is compared with the midpoint of sending and receipt: sent 100,
        // received 104, server 162 gives 60.
        const i64 server = kNtpEpochFileTime + static_cast<i64>(ReadBigEndian32(reply)) * 10000000ll;
        *offset = server - (sent + received) / 2;
        return true;
    }
    return false;
}

bool QueryOneTimeServer(const char* text, i64* offset) {
    u32 addr = 0;
    u16 port = htons(123);
    if (!ResolveHostIPv4(text, htons(123), &addr, &port)) return false;
    // The port stays in network order throughout, hence htons on the constant.
    if (port == htons(37)) return QueryTimeProtocol(addr, port, offset);
    return QuerySntp(addr, port, offset);
}

i32 QueryTimeServers(const char* list, char* message, u32 flags) {
    if (list == nullptr || list[0] == 0) {
        strcpy(message, "error: no timeserver defined");
        return -1;
    }
    // The loop writes terminators into the text, so it works on a copy.
    char* copy = strdup(list);
    if (copy == nullptr) {
        strcpy(message, "error: no timeserver reached");
        return -1;
    }
    i64 offsets[kMaxServers];
    u32 servers = 0, answered = 0;
    for (char* p = copy; *p != 0 && servers < kMaxServers;) {
        char* end = p + strcspn(p, ";,");
        // Saved before the terminator overwrites it, as it tells whether another entry follows.
        char next = *end;
        *end = 0;
        while (IsBlank(*p)) p++;
        for (char* q = end; q > p && IsBlank(q[-1]); q--) q[-1] = 0;
        if (*p != 0) {
            servers++;
            // The slot is kept only on success, so the offsets stay without gaps and a silent
            // server does not count in the average.
            if (QueryOneTimeServer(p, &offsets[answered])) answered++;
        }
        if (next == 0) break;
        p = end + 1;
    }
    free(copy);
    if (answered == 0) {
        strcpy(message, "error: no timeserver reached");
        return -1;
    }
    i64 average = 0;
    // Dividing before adding keeps the sum in range, at the cost of less than one 100-ns unit per
    // server.
    for (u32 i = 0; i < answered; i++) average += offsets[i] / static_cast<i64>(answered);
    constexpr i64 kEightHours = 28800ll * 10000000ll;
    if ((flags & kTimeAllowLargeDeviation) == 0 && (average > kEightHours || average < -kEightHours)) {
        strcpy(message, "error: time deviation more than 8 hours");
        return -1;
    }
    // 100000 units are 10 ms. The division cuts towards zero: -1234567 becomes -12, shown as
    // "-0.12", and 99999 becomes 0.
    const i64 hundredths = average / 100000;
    if (hundredths == 0) {
        strcpy(message, "no time deviation to systemtime");
        return 0;
    }
    if ((flags & kTimeSetClock) != 0) {
        // The clock is read again because the queries may have taken many seconds.
        const i64 target = NowFileTime() + average;
        FILETIME ft = {static_cast<u32>(static_cast<u64>(target)), static_cast<u32>(static_cast<u64>(target) >> 32)};
        SYSTEMTIME st;
        if (FileTimeToSystemTime(&ft, &st)) SetSystemTime(&st);
    }
    // The sign stands apart: a deviation under one second has no whole
    // seconds to carry it ("-0.50").
    snprintf(message, 40, "time deviation %s%lld.%.2lld sec", hundredths < 0 ? "-" : "", llabs(hundredths / 100),
             llabs(hundredths % 100));
    return 1;
}
