#pragma once
// CDnsResolver: the system's own stub resolver. Queries go over UDP to one
// or two name servers; each query has its own socket (its own source port)
// and a random id, and an answer is taken only when it comes from a server
// of the resolver, carries the query's id and repeats its question (name and
// type). Unanswered queries are repeated to the second server after the
// first time-out and given the time-out answer (code 17) after the second.
// A truncated answer leads to one repeat with an EDNS0 record.
//
// Answers are untrusted network input (see DnsWire.h). A resolver and its
// queries belong to one thread and take no lock; an attached CDnsCache is
// shared and locks itself. Addresses are u32 in network byte order. Failures
// are negative results: -16 socket or send failure, -17 no answer, -18 no
// server configured, or the negated answer code (-3 name error).

#include "core/winport/WinTypes.h"
#include "net/dns/DnsAnswer.h"

class CDnsCache;
class CHostsTable;

constexpr i32 kDnsErrorSocket = -16;
constexpr i32 kDnsErrorNoAnswer = -17;
constexpr i32 kDnsErrorNoServer = -18;

// One started query; owned by the resolver's pending list until the caller
// takes it (WaitAnswer, TakeAnswer or an accessor).
struct DnsQuery {
    static constexpr u32 kFromCache = 1;
    static constexpr u32 kFromHosts = 2;
    static constexpr u32 kEdns = 4;

    DnsQuery* next;
    DnsQuery* prev;
    u32 id;  // 16-bit, never 0; 0 for answers from the hosts table
    u32 type;
    u32 flags;
    u32 server1;
    u32 server2;
    u64 sent1;  // 100-ns units of the monotonic clock; 0 = not yet sent
    u64 sent2;
    i32 socket;  // -1 until the first send
    char name[256];
    DnsAnswer* answer;
};

class CDnsResolver {
public:
    // Resolver flag bits.
    static constexpr u32 kFlagEdns = 1;       // every query with EDNS0 from the start
    static constexpr u32 kFlagAllKinds = 2;   // keep records of every known kind
    static constexpr u32 kFlagAllParts = 4;   // decode authority and additional records

    CDnsResolver();
    ~CDnsResolver();
    CDnsResolver(const CDnsResolver&) = delete;
    CDnsResolver& operator=(const CDnsResolver&) = delete;

    // Stores the settings and sets the query counter to 0. server2 0: server1
    // serves twice. Unless mode is 2, a process-wide counter alternates the
    // order of the two servers between resolvers. Mode 0 alternates the
    // order from query to query as well; any other mode asks server1 first.
    // stopEvent null or all-ones: none. hosts may be null.
    void Configure(u32 mode, HANDLE stopEvent, u32 server1, u32 server2, CHostsTable* hosts, u32 timeout1s,
                   u32 timeout2s);
    void SetTimeouts(u32 timeout1Ms, u32 timeout2Ms);
    void SetFlags(u32 flags) { m_flags = flags; }
    void SetCache(CDnsCache* cache) { m_cache = cache; }
    // The servers' port in network order (53 by default).
    void SetPort(u16 port) { m_port = port; }
    u32 GetServer(u32 i) const { return i == 0 ? m_server1 : m_server2; }

    // Starts a query; *handle names it. Returns its id (> 0), or a failure
    // (no query kept). Answers from the cache join the list already answered.
    i32 StartQuery(u32 type, const char* name, DnsQuery** handle);
    // A lookup from the hosts table (returns 0, answered) or StartQuery(A).
    i32 StartLookupA(const char* name, DnsQuery** handle);
    i32 StartLookupAAAA(const char* name, DnsQuery** handle);
    // The PTR query of address ("d.c.b.a.in-addr.arpa"), or 0 with an answer
    // from the hosts table.
    i32 StartReverseQuery(u32 address, DnsQuery** handle);

    // Waits until the query is answered (or the stop event is set, or the
    // calling thread's session is asked to end: SessionWake), offers
    // the answer to the cache and hands the query to the caller, who frees
    // it with FreeQuery. Null for a null handle.
    DnsQuery* WaitAnswer(DnsQuery* handle);
    // WaitAnswer, then the answer (null when none; free with FreeDnsAnswer).
    DnsAnswer* TakeAnswer(DnsQuery* handle);
    static void FreeQuery(DnsQuery*& query);

    // Accessors: each takes the query. Texts are cut to size - 1 characters.
    // 1 with the first PTR target; else the negated code, -17 without answer.
    i32 GetPtrName(char* out, u32 size, DnsQuery* handle);
    // The MX hosts by preference (equal preference: answer order), joined
    // by ","; names that do not fit whole are left out. The count, or the
    // negated code when there is none. out null: only counts.
    i32 GetMxHosts(char* out, u32 size, DnsQuery* handle);
    // 1 with the first TXT text (with wanted: the first one containing it,
    // any case); else the negated code, -17 without answer.
    i32 GetTxt(char* out, u32 size, DnsQuery* handle, const char* wanted);
    // Queries TXT of domain and copies the first text beginning "v=spf1 "
    // (any case). 1, the negated code, or the failure of StartQuery.
    i32 GetSpfRecord(const char* domain, char* out, u32 size);
    // Follows the CNAME chain from the query name (each entry once), then
    // collects the A (AAAA: 16-byte) addresses of the final name, up to
    // capacity. Their count, or the negated code, -17 without answer.
    i32 GetAddresses(u32* out, u32 capacity, DnsQuery* handle);
    i32 GetAddresses6(u8 (*out)[16], u32 capacity, DnsQuery* handle);

    // "host[:port]" to an address and port (network order), split as
    // SplitHostPort does: a dotted IPv4 address, a name resolved with A, or
    // "localhost". 1 or 0.
    i32 ResolveHostPort(const char* text, u16 defaultPort, u32* addr, u16* port);

    // Reads every datagram waiting for the pending queries and runs the
    // time-out pass. Returns the answers stored.
    i32 Poll();
    // Closes the sockets and frees every pending query with its answer.
    void Close();

    u32 GetPendingCount() const { return m_pendingCount; }

private:
    DnsQuery* NewQuery(u32 type, const char* name);
    void Append(DnsQuery* query);
    void Unlink(DnsQuery* query);
    i32 SendQuery(DnsQuery* query);
    u16 NextId();
    // Handles one datagram for query; true when an answer was stored.
    bool HandleDatagram(DnsQuery* query, const u8* data, u32 length, u32 sender);
    void StoreAnswer(DnsQuery* query, DnsAnswer* answer, u32 sender);
    bool IsStopSet() const;
    // Waits up to ms for a pending socket to become readable.
    void WaitReadable(u32 ms);
    i32 FinishSynthetic(DnsQuery* query, DnsAnswer* answer, DnsQuery** handle);

    DnsQuery* m_head = nullptr;
    DnsQuery* m_tail = nullptr;
    u32 m_pendingCount = 0;
    u32 m_server1 = 0;
    u32 m_server2 = 0;
    u64 m_timeout1 = 0;  // 100-ns units
    u64 m_timeout2 = 0;
    u32 m_counter = 0;
    u32 m_mode = 0;
    u32 m_flags = 0;
    u16 m_port;
    HANDLE m_stopEvent;
    CHostsTable* m_hosts = nullptr;
    CDnsCache* m_cache = nullptr;
};

// Name servers of /etc/resolv.conf (path: another file): every "nameserver"
// line (any case) whose first word after the keyword is a dotted IPv4
// address other than 0.0.0.0 (a comment may follow it) and is not yet held, until n - 1 are held; the array is ended by a 0 entry. Returns
// the count; 0 for a missing file or n below 2.
u32 ReadResolvConfNameservers(u32* out, u32 n, const char* path = nullptr);
