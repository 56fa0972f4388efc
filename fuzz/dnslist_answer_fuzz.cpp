// libFuzzer target: a DNS list's answers as the antispam scan reads them:
// the scan's resolver settings, A queries of list names (a relay address
// under a zone, a URL host's address, a digest), answered by a UDP server
// of this process on 127.0.0.1 with the input's datagram, then with a name
// error that ends the wait when the resolver refused it. The server puts
// the query's id into the answer, and with bit 0 of byte 0 the query's
// question behind the answer's header (so the input's records, which may
// point at the question at offset 12, answer the name asked). Bits 1-2 pick
// the list name. The addresses are then taken as the scan takes them.
//
// Checks: no more addresses than room; the answer taken twice (two queries,
// the same datagram) gives the same addresses unless a name in it points
// into the id, which differs from query to query; an answer of one A record of
// the name asked gives that address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "fuzz/LoopbackUdp.h"
#include "net/dns/CDnsResolver.h"

namespace {

constexpr u32 kCapacity = 32;
constexpr size_t kMaxAnswer = 1400;

class Server {
public:
    Server() { m_fd = BindLoopbackUdp(&m_port); }
    u16 Port() const { return m_port; }

    // Answers the next query (waiting at most a second for it) with the
    // datagram; false when none came.
    bool Answer(const uint8_t* data, size_t size, bool withQuestion) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) return false;
        u8 query[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) return false;
        std::vector<u8> out(data, data + size);
        if (out.size() < 12) out.resize(12);
        memcpy(out.data(), query, 2);
        if (withQuestion) {
            // The question: the name's labels, type and class.
            size_t end = 12;
            while (end < static_cast<size_t>(n) && query[end] != 0) end += query[end] + 1;
            end += 5;
            if (end <= static_cast<size_t>(n)) out.insert(out.begin() + 12, query + 12, query + end);
        }
        sendto(m_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        // Then a name error of the server's own for the question asked: an
        // answer the resolver refused (or one that made it ask again, under
        // the same id) would otherwise cost it its time-outs; one it took
        // keeps its place.
        size_t questionEnd = 12;
        while (questionEnd < static_cast<size_t>(n) && query[questionEnd] != 0) questionEnd += query[questionEnd] + 1;
        questionEnd += 5;
        if (questionEnd > static_cast<size_t>(n)) return true;
        std::vector<u8> closing(query, query + questionEnd);
        closing[2] = 0x81;  // an answer, recursion desired
        closing[3] = 0x83;  // recursion available, name error
        memset(&closing[6], 0, 6);
        sendto(m_fd, closing.data(), closing.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        return true;
    }
    // Drops queries the resolver sent again.
    void Drain() {
        u8 buffer[512];
        while (recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }

private:
    int m_fd = -1;
    u16 m_port = 0;
};

Server& TheServer() {
    static Server* server = new Server();
    return *server;
}

// The addresses of one lookup of name, answered with the datagram; the
// count as GetAddresses gives it.
i32 Lookup(const char* name, const uint8_t* data, size_t size, bool withQuestion, u32* addresses) {
    Server& server = TheServer();
    CDnsResolver resolver;
    resolver.Configure(1, nullptr, htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK), nullptr, 1, 2);
    // The name error behind each answer ends every wait; the time-outs only
    // matter when a datagram is lost.
    resolver.SetTimeouts(20, 20);
    resolver.SetPort(server.Port());
    DnsQuery* query = nullptr;
    if (resolver.StartLookupA(name, &query) < 0) abort();
    server.Answer(data, size, withQuestion);
    const i32 count = resolver.GetAddresses(addresses, kCapacity, query);
    server.Drain();
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxAnswer) return 0;
    static const char* const kNames[] = {"20.100.51.198.bl.test", "99.100.51.198.urls.test",
                                         "00112233445566778899aabbccddeeff.digest.test", "2.0.0.127.bl.test"};
    const u8 flags = data[0];
    const char* name = kNames[(flags >> 1) & 3];
    const bool withQuestion = (flags & 1) != 0;
    ++data;
    --size;
    u32 first[kCapacity], second[kCapacity];
    const i32 count = Lookup(name, data, size, withQuestion, first);
    if (count > static_cast<i32>(kCapacity)) abort();
    const i32 again = Lookup(name, data, size, withQuestion, second);
    // A name that points into the id reads another id in each answer.
    bool readsId = false;
    for (size_t i = 0; i + 1 < size && !readsId; ++i)
        readsId = (data[i] & 0xC0) == 0xC0 && (data[i] & 0x3F) == 0 && data[i + 1] < 2;
    if (!readsId) {
        if (again != count) abort();
        if (count > 0 && memcmp(first, second, count * sizeof(u32)) != 0) abort();
    }
    // A plain listing: a good answer to the question asked with one record,
    // an A record of the question's name (a malformed record elsewhere may
    // fail the whole answer). Its address comes out.
    static const u8 kRecord[] = {0xC0, 0x0C, 0, 1, 0, 1};
    if (withQuestion && size == 28 && (data[2] & 0x80) != 0 && (data[2] & 0x02) == 0 && (data[3] & 0x0F) == 0 &&
        data[4] == 0 && data[5] == 1 && data[6] == 0 && data[7] == 1 && memcmp(data + 12, kRecord, 6) == 0 &&
        data[22] == 0 && data[23] == 4) {
        if (count < 1 || memcmp(&first[0], data + 24, 4) != 0) abort();
    }
    return 0;
}
