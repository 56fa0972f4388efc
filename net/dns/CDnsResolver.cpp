/*
 * Sends DNS queries over UDP, keeps the pending ones in a list and turns replies into answer
 * blocks. The Start methods append a query and give out its handle; one met by the hosts table or
 * the cache sends nothing. Poll reads the sockets and runs the time-outs for the whole list, and
 * WaitAnswer repeats it until its own query is settled, then unlinks it. TakeAnswer and the Get
 * methods that take a handle consume it, so it must not be used again; Close frees what was never
 * collected. No lock is taken around the list.
 */
#include "net/dns/CDnsResolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/containers/ListLinks.h"
#include "core/netbase/HostResolve.h"
#include "core/sync/SessionWake.h"
#include "core/sync/WinportStore.h"
#include "core/text/Ipv4Text.h"
#include "core/winport/ThreadClock.h"
#include "net/dns/CDnsCache.h"
#include "net/dns/CHostsTable.h"
#include "net/dns/DnsWire.h"

namespace {

// Raised by every Configure outside mode 2, so that resolvers made one after
// another start with different servers.
std::atomic<u32> g_configureCounter{0};

constexpr u64 kTicksPerMs = 10000;  // 100-ns units per millisecond
constexpr u32 kWaitStepMs = 500;

// Counts from system start, so setting the wall clock does not disturb the time-outs.
u64 Now() { return GetTickCount64() * kTicksPerMs; }

void CopyText(char* out, u32 size, const char* text) {
    if (out == nullptr || size == 0) return;
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = 0;
}

// True when name and the question name are the same, a trailing "." of
// name aside.
bool SameName(const char* name, const char* question) {
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '.') n--;
    return strlen(question) == n && strncasecmp(name, question, n) == 0;
}

// Case-insensitive substring search.
bool ContainsNoCase(const char* text, const char* wanted) {
    size_t n = strlen(wanted);
    for (; *text; text++)
        if (strncasecmp(text, wanted, n) == 0) return true;
    return n == 0;
}

}  // namespace

CDnsResolver::CDnsResolver() : m_port(htons(53)), m_stopEvent(INVALID_HANDLE_VALUE) {}

CDnsResolver::~CDnsResolver() { Close(); }

void CDnsResolver::Configure(u32 mode, HANDLE stopEvent, u32 server1, u32 server2, CHostsTable* hosts, u32 timeout1s,
                             u32 timeout2s) {
    m_mode = mode;
    m_stopEvent = stopEvent;
    m_server1 = server1;
    // A lone server is entered twice, so the retry after the first time-out goes to it again.
    m_server2 = server2 ? server2 : server1;
    m_hosts = hosts;
    m_timeout1 = u64(timeout1s) * 1000 * kTicksPerMs;
    m_timeout2 = u64(timeout2s) * 1000 * kTicksPerMs;
    m_counter = 0;
    if (mode != 2 && (g_configureCounter.fetch_add(1) + 1) % 2 == 0) {
        u32 t = m_server1;
        m_server1 = m_server2;
        m_server2 = t;
    }
}

void CDnsResolver::SetTimeouts(u32 timeout1Ms, u32 timeout2Ms) {
    m_timeout1 = u64(timeout1Ms) * kTicksPerMs;
    m_timeout2 = u64(timeout2Ms) * kTicksPerMs;
}

bool CDnsResolver::IsStopSet() const {
    return m_stopEvent != nullptr && m_stopEvent != INVALID_HANDLE_VALUE && WaitForSingleObject(m_stopEvent, 0) == 0;
}

u16 CDnsResolver::NextId() {
    // Random ids make forged answers hard to match; 0 and ids in use are
    // skipped.
    for (;;) {
        u16 id = 0;
        if (getrandom(&id, sizeof(id), 0) != sizeof(id)) id = u16(rand());
        if (id == 0) continue;
        bool used = false;
        for (DnsQuery* q = m_head; q && !used; q = q->next) used = q->id == id;
        if (!used) return id;
    }
}

DnsQuery* CDnsResolver::NewQuery(u32 type, const char* name) {
    DnsQuery* query = static_cast<DnsQuery*>(calloc(1, sizeof(DnsQuery)));
    if (query == nullptr) return nullptr;
    query->type = type;
    query->socket = -1;
    CopyText(query->name, sizeof(query->name), name ? name : "");
    return query;
}

void CDnsResolver::Append(DnsQuery* query) {
    ListLinkBefore(m_head, m_tail, query, static_cast<DnsQuery*>(nullptr));
    m_pendingCount++;
}

void CDnsResolver::Unlink(DnsQuery* query) {
    ListUnlink(m_head, m_tail, query);
    query->next = query->prev = nullptr;
    m_pendingCount--;
}

// Expects a query that is not in the list: an appended one must go through Unlink first. The
// caller's pointer is set to null.
void CDnsResolver::FreeQuery(DnsQuery*& query) {
    if (query == nullptr) return;
    if (query->socket >= 0) close(query->socket);
    FreeDnsAnswer(query->answer);
    free(query);
    query = nullptr;
}

i32 CDnsResolver::StartQuery(u32 type, const char* name, DnsQuery** handle) {
    if (handle) *handle = nullptr;
    if (m_server1 == 0) return kDnsErrorNoServer;
    DnsQuery* query = NewQuery(type, name);
    if (query == nullptr) return kDnsErrorSocket;
    m_counter++;
    query->id = NextId();
    // Configure sets the counter to 0, so in mode 0 queries 1, 3 and 5 ask m_server1 first and
    // queries 2, 4 and 6 ask m_server2 first. Other modes keep the configured order.
    if (m_mode == 0 && (m_counter & 1) == 0) {
        query->server1 = m_server2;
        query->server2 = m_server1;
    } else {
        query->server1 = m_server1;
        query->server2 = m_server2;
    }
    if (m_flags & kFlagEdns) query->flags |= DnsQuery::kEdns;
    // A hit needs no socket but is appended all the same, since WaitAnswer unlinks whatever handle
    // it is given.
    if (m_cache && m_cache->Lookup(query)) {
        Append(query);
        if (handle) *handle = query;
        return i32(query->id);
    }
    i32 rc = SendQuery(query);
    if (rc < 0) {
        FreeQuery(query);
        return rc;
    }
    Append(query);
    if (handle) *handle = query;
    return i32(query->id);
}

// Takes over query and answer, and frees the query if there is no answer. The kFromHosts flag lets
// WaitAnswer return at once and keeps the answer out of the cache. Success is 0 here, not an id.
i32 CDnsResolver::FinishSynthetic(DnsQuery* query, DnsAnswer* answer, DnsQuery** handle) {
    if (answer == nullptr) {
        FreeQuery(query);
        return kDnsErrorSocket;
    }
    query->flags |= DnsQuery::kFromHosts;
    query->answer = answer;
    Append(query);
    if (handle) *handle = query;
    return 0;
}

i32 CDnsResolver::StartLookupA(const char* name, DnsQuery** handle) {
    if (handle) *handle = nullptr;
    // An address of 0 counts as not found. The hosts table comes before the server check in
    // StartQuery, so its names resolve even with no server configured.
    u32 address = m_hosts ? m_hosts->FindByName(name) : 0;
    if (address == 0) return StartQuery(kDnsTypeA, name, handle);
    DnsQuery* query = NewQuery(kDnsTypeA, name);
    if (query == nullptr) return kDnsErrorSocket;
    return FinishSynthetic(query, NewSyntheticAnswer(kDnsTypeA, query->name, address, nullptr), handle);
}

i32 CDnsResolver::StartLookupAAAA(const char* name, DnsQuery** handle) { return StartQuery(kDnsTypeAAAA, name, handle); }

i32 CDnsResolver::StartReverseQuery(u32 address, DnsQuery** handle) {
    if (handle) *handle = nullptr;
    char text[64];
    // For an address a.b.c.d in network byte order on a little-endian machine, a is the lowest
    // byte. Printing from the top byte down therefore gives d.c.b.a, the reversed order that a PTR
    // name needs.
    snprintf(text, sizeof(text), "%u.%u.%u.%u.in-addr.arpa", address >> 24, (address >> 16) & 0xFF,
             (address >> 8) & 0xFF, address & 0xFF);
    char name[256];
    if (m_hosts == nullptr || !m_hosts->FindByAddress(address, name, sizeof(name)))
        return StartQuery(kDnsTypePTR, text, handle);
    DnsQuery* query = NewQuery(kDnsTypePTR, text);
    if (query == nullptr) return kDnsErrorSocket;
    return FinishSynthetic(query, NewSyntheticAnswer(kDnsTypePTR, text, 0, name), handle);
}

// The first call asks server1, the second server2, and a third reports kDnsErrorNoAnswer. The send
// time is set before sending, so a failed attempt counts as used. Setting both times to 0 starts
// over with the same socket and id.
i32 CDnsResolver::SendQuery(DnsQuery* query) {
    if (query->socket < 0) {
        if (m_server1 == 0) return kDnsErrorNoServer;
        // One socket per query: every query leaves from its own port.
        query->socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (query->socket < 0) return kDnsErrorSocket;
    }
    u32 server;
    if (query->sent1 == 0) {
        query->sent1 = Now();
        server = query->server1;
    } else if (query->sent2 == 0) {
        query->sent2 = Now();
        server = query->server2;
    } else {
        return kDnsErrorNoAnswer;
    }
    u8 datagram[kDnsHeaderSize + 256 + 16];
    u32 length = EncodeDnsQuery(u16(query->id), u16(query->type), query->name, (query->flags & DnsQuery::kEdns) != 0,
                                datagram, sizeof(datagram));
    if (length == 0) return kDnsErrorSocket;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = m_port;
    to.sin_addr.s_addr = server;
    ssize_t sent = sendto(query->socket, datagram, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    return sent == ssize_t(length) ? i32(query->id) : kDnsErrorSocket;
}

void CDnsResolver::StoreAnswer(DnsQuery* query, DnsAnswer* answer, u32 sender) {
    answer->server = sender;
    FreeDnsAnswer(query->answer);
    query->answer = answer;
}

bool CDnsResolver::HandleDatagram(DnsQuery* query, const u8* data, u32 length, u32 sender) {
    if (length < kDnsHeaderSize) return false;
    if ((u32(data[0]) << 8 | data[1]) != query->id) return false;
    // A query that has an answer keeps it, unless it is the time-out answer.
    if (query->answer && query->answer->code != kDnsCodeTimeout) return false;
    DnsQuestion question;
    DnsAnswer* answer = DecodeDnsAnswer(data, length, u16(query->type), m_flags, &question);
    if (answer == nullptr) return false;
    // A matching id is not enough: the reply must also repeat the question that this query asked,
    // or it is dropped and the query goes on waiting.
    if (!question.present || question.type != query->type || !SameName(query->name, question.name)) {
        FreeDnsAnswer(answer);
        return false;
    }
    bool truncated = (data[2] & 0x02) != 0;
    switch (answer->code) {
    case 1:
        // EDNS changes at most once per query. With kFlagEdns it starts on and can only be dropped
        // here; without that flag it starts off and can only be added after a truncated reply. So
        // the two retries cannot alternate forever.
        if ((m_flags & kFlagEdns) && (query->flags & DnsQuery::kEdns)) {
            // The server does not know EDNS0: ask again without it.
            FreeDnsAnswer(answer);
            query->flags &= ~DnsQuery::kEdns;
            query->sent1 = query->sent2 = 0;
            // The result can be ignored: sent1 is set even when sending fails, so the time-out
            // pass later moves on to the second server.
            SendQuery(query);
            return false;
        }
        break;
    case 0:
        if (truncated) {
            FreeDnsAnswer(answer);
            if ((m_flags & kFlagEdns) || (query->flags & DnsQuery::kEdns)) return false;
            query->flags |= DnsQuery::kEdns;
            query->sent1 = query->sent2 = 0;
            SendQuery(query);
            return false;
        }
        StoreAnswer(query, answer, sender);
        return true;
    // Code 3 says that the name does not exist. That is a final answer, so the second server is
    // not asked.
    case 3: StoreAnswer(query, answer, sender); return true;
    default: break;
    }
    // A failure: try the second server at once when there is one left.
    if (query->sent2 == 0 && query->server2 != 0) {
        FreeDnsAnswer(answer);
        // Back-dates the first send so that the time-out pass finds it due and asks server2. With
        // a time-out of 20000000 ticks, a send at 500000000 becomes 480000000. The floor is 1
        // because the pass skips a query whose sent1 is 0.
        query->sent1 = query->sent1 > m_timeout1 ? query->sent1 - m_timeout1 : 1;
        return false;
    }
    StoreAnswer(query, answer, sender);
    return true;
}

// Reads before checking the times, so a reply already waiting in a socket beats a time-out that
// has just run out. The result counts stored replies, not time-out answers.
i32 CDnsResolver::Poll() {
    i32 stored = 0;
    u8 datagram[kDnsMaxDatagram];
    for (DnsQuery* query = m_head; query; query = query->next) {
        if (query->socket < 0) continue;
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof(from);
            ssize_t n = recvfrom(query->socket, datagram, sizeof(datagram), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // empty (EAGAIN) or an ICMP error reported on the socket
            }
            // Only the servers asked, from the servers' port.
            u32 sender = from.sin_addr.s_addr;
            // The sockets are not connected, so any host can send to them. Both servers are
            // accepted because server1 may still reply after server2 was asked.
            if (fromLength < sizeof(from) || from.sin_family != AF_INET || from.sin_port != m_port ||
                (sender != query->server1 && sender != query->server2))
                continue;
            if (HandleDatagram(query, datagram, u32(n), sender)) stored++;
        }
    }
    // Time-out pass.
    u64 now = Now();
    // A query gets m_timeout1 for server1 and then m_timeout2 for server2; after that, or if the
    // second send fails, it gets the time-out answer. A late reply can still replace that answer
    // while the query is in the list.
    for (DnsQuery* query = m_head; query; query = query->next) {
        if (query->answer || (query->flags & (DnsQuery::kFromCache | DnsQuery::kFromHosts))) continue;
        if (query->sent2 != 0) {
            if (now - query->sent2 >= m_timeout2) query->answer = NewTimeoutAnswer();
        } else if (query->sent1 != 0 && now - query->sent1 >= m_timeout1) {
            if (SendQuery(query) < 0) query->answer = NewTimeoutAnswer();
        }
    }
    return stored;
}

void CDnsResolver::WaitReadable(u32 ms) {
    pollfd fds[64];
    u32 n = 0;
    for (DnsQuery* query = m_head; query && n < 64; query = query->next)
        if (query->socket >= 0 && query->answer == nullptr) fds[n++] = pollfd{query->socket, POLLIN, 0};
    // Time-outs still run while nothing arrives: wait no longer than the
    // shortest time-out left.
    u64 now = Now();
    for (DnsQuery* query = m_head; query; query = query->next) {
        if (query->answer || query->socket < 0) continue;
        u64 due = query->sent2 ? query->sent2 + m_timeout2 : query->sent1 + m_timeout1;
        // Rounded up, so that the wait does not end just before the time-out is due: 15000 ticks
        // give 2 ms and 1 tick gives 1 ms.
        u64 left = due > now ? (due - now + kTicksPerMs - 1) / kTicksPerMs : 0;
        if (left < ms) ms = u32(left);
    }
    if (n == 0 || ms == 0) return;
    poll(fds, n, int(ms));
}

// Each wait lasts at most kWaitStepMs, so a stop request is noticed soon. Poll serves the whole
// list, so replies for other handles are kept meanwhile. The returned query belongs to the caller;
// its answer is null if the wait was broken off or the cache entry held none.
DnsQuery* CDnsResolver::WaitAnswer(DnsQuery* handle) {
    if (handle == nullptr) return nullptr;
    if (!(handle->flags & (DnsQuery::kFromCache | DnsQuery::kFromHosts))) {
        while (handle->answer == nullptr) {
            WaitReadable(kWaitStepMs);
            // A session asked to give way waits no longer for its answer.
            if (IsStopSet() || SessionWake::CurrentAsked()) break;
            Poll();
        }
        // Caching has to come before the callers use the answer, because FollowCnames and
        // GetMxHosts alter its entries; the cache has its own copy by then.
        if (m_cache) m_cache->StoreAnswer(handle);
    }
    Unlink(handle);
    return handle;
}

DnsAnswer* CDnsResolver::TakeAnswer(DnsQuery* handle) {
    DnsQuery* query = WaitAnswer(handle);
    if (query == nullptr) return nullptr;
    DnsAnswer* answer = query->answer;
    // Detached first, because FreeQuery also frees the answer that a query still holds.
    query->answer = nullptr;
    FreeQuery(query);
    return answer;
}

i32 CDnsResolver::GetPtrName(char* out, u32 size, DnsQuery* handle) {
    if (out && size) out[0] = 0;
    DnsAnswer* answer = TakeAnswer(handle);
    if (answer == nullptr) return kDnsErrorNoAnswer;
    // The result is 1 for a name found, otherwise the negated answer code, so 0 means a good reply
    // without a PTR record.
    i32 rc = -i32(answer->code);
    for (u32 i = 0; i < answer->count; i++) {
        const DnsEntry& e = answer->Entries()[i];
        if (e.type == kDnsTypePTR) {
            CopyText(out, size, static_cast<const char*>(e.data));
            rc = 1;
            break;
        }
    }
    FreeDnsAnswer(answer);
    return rc;
}

i32 CDnsResolver::GetMxHosts(char* out, u32 size, DnsQuery* handle) {
    if (out && size) out[0] = 0;
    DnsAnswer* answer = TakeAnswer(handle);
    if (answer == nullptr) return kDnsErrorNoAnswer;
    DnsEntry* entries = answer->Entries();
    i32 count = 0;
    u32 used = 0;
    for (;;) {
        DnsEntry* best = nullptr;
        // Each round takes the lowest preference left, so 20, 5, 10 come out as 5, 10, 20; equal
        // ones keep the order of the answer. A record that arrives with 65535 looks taken already
        // and is not listed.
        for (u32 i = 0; i < answer->count; i++)
            if (entries[i].type == kDnsTypeMX && entries[i].value < 65535 && (!best || entries[i].value < best->value))
                best = &entries[i];
        if (best == nullptr) break;
        best->value = 65535;  // used
        const char* name = static_cast<const char*>(best->data);
        if (name == nullptr || *name == 0) continue;
        if (out == nullptr) {
            count++;
            continue;
        }
        u32 length = u32(strlen(name));
        u32 need = length + (used ? 1 : 0);
        // With size 16 and 11 bytes used, a name of 3 characters gives 11 + 4 + 1 = 16 and fits,
        // comma and closing zero included. One of 4 is skipped, but a shorter name may still
        // follow.
        if (used + need + 1 > size) continue;  // does not fit whole
        if (used) out[used++] = ',';
        memcpy(out + used, name, length);
        used += length;
        out[used] = 0;
        count++;
    }
    i32 rc = count > 0 ? count : -i32(answer->code);
    FreeDnsAnswer(answer);
    return rc;
}

i32 CDnsResolver::GetTxt(char* out, u32 size, DnsQuery* handle, const char* wanted) {
    if (out && size) out[0] = 0;
    DnsAnswer* answer = TakeAnswer(handle);
    if (answer == nullptr) return kDnsErrorNoAnswer;
    i32 rc = -i32(answer->code);
    for (u32 i = 0; i < answer->count; i++) {
        const DnsEntry& e = answer->Entries()[i];
        if (e.type != kDnsTypeTXT) continue;
        const char* text = static_cast<const char*>(e.data);
        if (wanted && !ContainsNoCase(text, wanted)) continue;
        CopyText(out, size, text);
        rc = 1;
        break;
    }
    FreeDnsAnswer(answer);
    return rc;
}

i32 CDnsResolver::GetSpfRecord(const char* domain, char* out, u32 size) {
    if (out && size) out[0] = 0;
    DnsQuery* query = nullptr;
    i32 rc = StartQuery(kDnsTypeTXT, domain, &query);
    if (rc < 0) return rc;
    DnsAnswer* answer = TakeAnswer(query);
    if (answer == nullptr) return kDnsErrorNoAnswer;
    rc = -i32(answer->code);
    for (u32 i = 0; i < answer->count; i++) {
        const DnsEntry& e = answer->Entries()[i];
        // The space is part of the test: it keeps a longer version word such as v=spf10 from
        // matching.
        if (e.type == kDnsTypeTXT && strncasecmp(static_cast<const char*>(e.data), "v=spf1 ", 7) == 0) {
            CopyText(out, size, static_cast<const char*>(e.data));
            rc = 1;
            break;
        }
    }
    FreeDnsAnswer(answer);
    return rc;
}

namespace {

// Follows the CNAME chain from name through answer (each CNAME entry once:
// its type is set to 0 when taken); returns the final name.
const char* FollowCnames(DnsAnswer* answer, const char* name) {
    DnsEntry* entries = answer->Entries();
    // The scan restarts at the first entry after each step, as the chain may be listed in any
    // order. A loop from a to b and back to a ends after two steps.
    for (bool moved = true; moved;) {
        moved = false;
        for (u32 i = 0; i < answer->count; i++) {
            if (entries[i].type == kDnsTypeCNAME && strcasecmp(entries[i].owner, name) == 0 && entries[i].data) {
                name = static_cast<const char*>(entries[i].data);
                entries[i].type = 0;
                moved = true;
                break;
            }
        }
    }
    return name;
}

}  // namespace

i32 CDnsResolver::GetAddresses(u32* out, u32 capacity, DnsQuery* handle) {
    DnsQuery* query = WaitAnswer(handle);
    if (query == nullptr) return kDnsErrorNoAnswer;
    DnsAnswer* answer = query->answer;
    if (answer == nullptr) {
        FreeQuery(query);
        return kDnsErrorNoAnswer;
    }
    // The query stays alive until the matching is done, because name may point into query->name or
    // into the answer, and FreeQuery releases both.
    const char* name = FollowCnames(answer, query->name);
    i32 count = 0;
    for (u32 i = 0; i < answer->count && u32(count) < capacity; i++) {
        const DnsEntry& e = answer->Entries()[i];
        // Only addresses owned by the end of the CNAME chain count. The second test lets a queried
        // "example.com." match the owner "example.com".
        if (e.type == kDnsTypeA && (strcasecmp(e.owner, name) == 0 || SameName(name, e.owner))) out[count++] = e.value;
    }
    i32 rc = count > 0 ? count : -i32(answer->code);
    FreeQuery(query);
    return rc;
}

i32 CDnsResolver::GetAddresses6(u8 (*out)[16], u32 capacity, DnsQuery* handle) {
    DnsQuery* query = WaitAnswer(handle);
    if (query == nullptr) return kDnsErrorNoAnswer;
    DnsAnswer* answer = query->answer;
    if (answer == nullptr) {
        FreeQuery(query);
        return kDnsErrorNoAnswer;
    }
    const char* name = FollowCnames(answer, query->name);
    i32 count = 0;
    // The capacity counts whole 16-byte addresses, not bytes.
    for (u32 i = 0; i < answer->count && u32(count) < capacity; i++) {
        const DnsEntry& e = answer->Entries()[i];
        if (e.type == kDnsTypeAAAA && (strcasecmp(e.owner, name) == 0 || SameName(name, e.owner)))
            memcpy(out[count++], e.data, 16);
    }
    i32 rc = count > 0 ? count : -i32(answer->code);
    FreeQuery(query);
    return rc;
}

i32 CDnsResolver::ResolveHostPort(const char* text, u16 defaultPort, u32* addr, u16* port) {
    char host[kMaxHostText + 1];
    if (!SplitHostPort(text, defaultPort, host, port)) return 0;
    // A literal address needs no query. The "localhost" fallback comes last, so an address from
    // the hosts table or from DNS takes precedence over loopback.
    if (ParseIpv4Address(host, addr)) return 1;
    DnsQuery* query = nullptr;
    u32 address = 0;
    if (*host && StartLookupA(host, &query) >= 0 && GetAddresses(&address, 1, query) == 1) {
        *addr = address;
        return 1;
    }
    if (strcasecmp(host, "localhost") == 0) {
        *addr = htonl(INADDR_LOOPBACK);
        return 1;
    }
    return 0;
}

// Frees answered and unanswered queries alike, so handles that callers still hold are invalid
// afterwards.
void CDnsResolver::Close() {
    while (m_head) {
        DnsQuery* query = m_head;
        Unlink(query);
        FreeQuery(query);
    }
}

u32 ReadResolvConfNameservers(u32* out, u32 n, const char* path) {
    if (n == 0) return 0;
    out[0] = 0;
    // One slot is kept for the closing 0, so an n of 3 yields at most two servers and an n of 1
    // just the 0.
    if (n < 2) return 0;
    FILE* file = fopen(path ? path : "/etc/resolv.conf", "r");
    if (file == nullptr) return 0;
    u32 count = 0;
    char* line = static_cast<char*>(malloc(8192));
    while (line && count < n - 1 && fgets(line, 8192, file)) {
        char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        if (strncasecmp(p, "nameserver", 10) != 0) continue;
        p += 10;
        while (*p == ' ' || *p == '\t') p++;
        // The address is the first word; a comment may follow it.
        p[strcspn(p, " \t\r\n#;")] = 0;
        u32 address = 0;
        // An address of 0 is passed over because 0 marks the end of the list.
        if (!ParseIpv4Address(p, &address) || address == 0) continue;
        bool held = false;
        for (u32 i = 0; i < count; i++) held = held || out[i] == address;
        if (!held) out[count++] = address;
    }
    free(line);
    fclose(file);
    out[count] = 0;
    return count;
}
