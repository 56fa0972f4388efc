/*
 * Finds which user and inode own the far end of a TCP connection when both ends are on this host.
 * ProveLocalPeer reads both endpoints from the descriptor, stops unless SameHost accepts them,
 * asks the kernel through QueryPeerSocket, and scans the tables with FindLocalPeerOwner when that
 * query is unavailable or not wanted. The lookups swap the two ends, because the peer's socket has
 * our remote address as its local one. The listener functions scan the same tables for listening
 * sockets instead. Both kinds of scan match endpoints as text made by FormatTcpTableEndpoint, and
 * no state is kept between calls.
 */
#include "net/socket/LocalPeerProof.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned kEstablished = 1;

// The IPv4 address of an IPv4 endpoint or of an IPv4-mapped IPv6 one.
bool AsIPv4(const sockaddr_storage& address, sockaddr_in* out) {
    // Callers pass uninitialised structures, so out is cleared first and holds defined bytes even
    // when the result is false.
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    if (address.ss_family == AF_INET) {
        *out = *reinterpret_cast<const sockaddr_in*>(&address);
        return true;
    }
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (address.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return false;
    memcpy(&out->sin_addr, v6->sin6_addr.s6_addr + 12, 4);
    out->sin_port = v6->sin6_port;
    return true;
}

// The IPv6 form of an endpoint (an IPv4 one mapped).
sockaddr_in6 AsIPv6(const sockaddr_storage& address) {
    sockaddr_in6 out;
    memset(&out, 0, sizeof out);
    out.sin6_family = AF_INET6;
    // An IPv6 endpoint, mapped or not, is returned unchanged. The code below therefore handles an
    // IPv4 endpoint, and bytes 0 to 9 of its mapped form stay zero from the memset.
    if (address.ss_family == AF_INET6) return *reinterpret_cast<const sockaddr_in6*>(&address);
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    out.sin6_addr.s6_addr[10] = 0xFF;
    out.sin6_addr.s6_addr[11] = 0xFF;
    memcpy(out.sin6_addr.s6_addr + 12, &v4->sin_addr, 4);
    out.sin6_port = v4->sin_port;
    return out;
}

bool SameHost(const sockaddr_storage& peer, const sockaddr_storage& local) {
    sockaddr_in peer4;
    sockaddr_in local4;
    if (AsIPv4(peer, &peer4)) {
        if ((ntohl(peer4.sin_addr.s_addr) >> 24) == 127) return true;
        return AsIPv4(local, &local4) && local4.sin_addr.s_addr == peer4.sin_addr.s_addr;
    }
    // Mapped peers were settled above, so what remains must be a native IPv6 pair.
    if (peer.ss_family != AF_INET6 || local.ss_family != AF_INET6) return false;
    const in6_addr& p = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    const in6_addr& l = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&p) || memcmp(&p, &l, sizeof p) == 0;
}

// kAnswered includes the answer that no suitable socket exists, with owner left not found.
// kUnavailable means nothing was learned, and makes ProveLocalPeer turn to the tables.
enum class QueryResult { kAnswered, kUnavailable };

// Asks the kernel for the TCP socket whose local end is peer and whose
// remote end is local (both of family): an exact lookup, not a dump.
QueryResult QueryPeerSocket(int family, const void* peerAddress, u16 peerPort, const void* localAddress, u16 localPort,
                            u64 ownInode, LocalPeerOwner* owner) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return QueryResult::kUnavailable;
    // Limits the wait for the reply to two seconds; a time-out makes recv fail and ends as
    // kUnavailable instead of blocking the caller.
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every state is requested here; the state is checked on the reply below.
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    // The query describes the peer's socket, so the peer's port is the source and ours the
    // destination.
    id.idiag_sport = htons(peerPort);
    id.idiag_dport = htons(localPort);
    // The id fields hold 16 bytes. An IPv4 address fills the first 4 and the rest stay zero from
    // the memset.
    const size_t length = family == AF_INET ? 4 : 16;
    memcpy(id.idiag_src, peerAddress, length);
    memcpy(id.idiag_dst, localAddress, length);
    // The peer's socket cookie is not known here, so the kernel is told to match by addresses and
    // ports alone.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        close(fd);
        return QueryResult::kUnavailable;
    }
    alignas(nlmsghdr) char answer[8192];
    // One receive is enough, because an exact lookup yields a single message and not the series
    // that a dump would.
    const ssize_t n = recv(fd, answer, sizeof answer, 0);
    close(fd);
    if (n <= 0) return QueryResult::kUnavailable;
    const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(answer);
    // Checks that the header and the length it claims fit within the n bytes received, before
    // anything else in the message is read.
    if (!NLMSG_OK(header, static_cast<u32>(n))) return QueryResult::kUnavailable;
    if (header->nlmsg_type == NLMSG_ERROR) {
        const nlmsgerr* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // No such socket is an answer; a kernel without the query is not.
        if (header->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error == -ENOENT) return QueryResult::kAnswered;
        return QueryResult::kUnavailable;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return QueryResult::kUnavailable;
    const inet_diag_msg* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // Only the established socket of a process proves anything.
    if (found->idiag_state == TCP_ESTABLISHED && found->idiag_inode != 0 && found->idiag_inode != ownInode) {
        owner->found = true;
        owner->uid = found->idiag_uid;
        owner->inode = found->idiag_inode;
    }
    // Also reached when a socket was found but rejected for its state or inode. That is a final
    // answer, so the tables are not searched afterwards.
    return QueryResult::kAnswered;
}

} // namespace

// The bytes are copied into typed locals, so the argument needs no particular alignment. The
// family is read first because it decides how many more bytes are read.
TcpTableEndpoint FormatTcpTableEndpoint(const void* sockaddrBytes) {
    TcpTableEndpoint endpoint;
    sa_family_t family;
    memcpy(&family, sockaddrBytes, sizeof family);
    if (family == AF_INET) {
        sockaddr_in a;
        memcpy(&a, sockaddrBytes, sizeof a);
        snprintf(endpoint.text, sizeof endpoint.text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    } else if (family == AF_INET6) {
        sockaddr_in6 a;
        memcpy(&a, sockaddrBytes, sizeof a);
        u32 words[4];
        memcpy(words, &a.sin6_addr, sizeof words);
        // The longest text is 32 address digits, a colon and 4 port digits, 37 characters plus the
        // terminator, which fits the 48 bytes.
        snprintf(endpoint.text, sizeof endpoint.text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                 ntohs(a.sin6_port));
    }
    return endpoint;
}

LocalPeerOwner FindLocalPeerOwner(const char* table, const TcpTableEndpoint& peer, const TcpTableEndpoint& local,
                                  u64 ownInode) {
    LocalPeerOwner owner;
    // An empty text marks an unsupported family and could match no line, so the table is not even
    // opened.
    if (peer.text[0] == 0 || local.text[0] == 0) return owner;
    FILE* file = fopen(table, "re");
    if (file == nullptr) return owner;
    char line[512];
    // The table's title line does not start with a number and a colon, so sscanf converts nothing
    // and the line is skipped like any malformed one.
    while (fgets(line, sizeof(line), file) != nullptr) {
        char localText[64];
        char remoteText[64];
        unsigned state = 0;
        unsigned uid = 0;
        unsigned long long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (sscanf(line, " %*[0-9]: %63s %63s %x %*s %*s %*s %u %*u %llu", localText, remoteText, &state, &uid,
                   &inode) != 5)
            continue;
        // The line is seen from the peer's side: its local column must be our peer and its remote
        // column our own end. Case is ignored because the texts are hex digits.
        if (strcasecmp(localText, peer.text) != 0 || strcasecmp(remoteText, local.text) != 0) continue;
        // A closing or closed socket (FIN_WAIT, TIME_WAIT ...) belongs to
        // no process any more: it proves nothing, and the established one
        // of the same four addresses may still follow.
        if (state != kEstablished || inode == 0 || inode == ownInode) continue;
        owner.found = true;
        owner.uid = uid;
        owner.inode = inode;
        break;
    }
    fclose(file);
    return owner;
}

bool IsPeerOnThisHost(i32 fd) {
    sockaddr_storage peer;
    sockaddr_storage local;
    socklen_t peerLength = sizeof peer;
    socklen_t localLength = sizeof local;
    // A socket that is not connected makes getpeername fail, which gives false. Only addresses are
    // compared here; the owner is not looked up.
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
           getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 && SameHost(peer, local);
}

LocalPeerOwner ProveLocalPeer(i32 fd, PeerLookup lookup) {
    LocalPeerOwner none;
    sockaddr_storage peer;
    sockaddr_storage local;
    socklen_t peerLength = sizeof peer;
    socklen_t localLength = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || !SameHost(peer, local))
        return none;
    struct stat own;
    // A TCP socket can be connected to itself, and then swapping the ends finds that same socket
    // again. Its own inode is taken here so that the lookups can reject it.
    if (fstat(fd, &own) != 0 || !S_ISSOCK(own.st_mode)) return none;
    sockaddr_in peer4;
    sockaddr_in local4;
    const bool v4 = AsIPv4(peer, &peer4) && AsIPv4(local, &local4);
    if (lookup == PeerLookup::kKernelQuery) {
        // The kernel's lookup by IPv4 addresses finds an IPv6 socket that
        // speaks IPv4 too.
        LocalPeerOwner owner;
        const sockaddr_in6& peer6 = *reinterpret_cast<const sockaddr_in6*>(&peer);
        const sockaddr_in6& local6 = *reinterpret_cast<const sockaddr_in6*>(&local);
        const QueryResult result = v4 ? QueryPeerSocket(AF_INET, &peer4.sin_addr, ntohs(peer4.sin_port),
                                                        &local4.sin_addr, ntohs(local4.sin_port), own.st_ino, &owner)
                                      : QueryPeerSocket(AF_INET6, &peer6.sin6_addr, ntohs(peer6.sin6_port),
                                                        &local6.sin6_addr, ntohs(local6.sin6_port), own.st_ino, &owner);
        // An answer is final even when it found nothing; falling through is only for a query that
        // could not be made or understood.
        if (result == QueryResult::kAnswered) return owner;
    }
    // The peer's socket is in the table of its own family: an IPv4 socket
    // in /proc/net/tcp, an IPv6 one (also when it speaks to an IPv4
    // address) in /proc/net/tcp6 with the addresses mapped.
    if (v4) {
        LocalPeerOwner owner = FindLocalPeerOwner("/proc/net/tcp", FormatTcpTableEndpoint(&peer4),
                                                  FormatTcpTableEndpoint(&local4), own.st_ino);
        if (owner.found) return owner;
    }
    const sockaddr_in6 peer6 = AsIPv6(peer);
    const sockaddr_in6 local6 = AsIPv6(local);
    return FindLocalPeerOwner("/proc/net/tcp6", FormatTcpTableEndpoint(&peer6), FormatTcpTableEndpoint(&local6),
                              own.st_ino);
}

bool IsOwnSocketInode(u64 inode) {
    if (inode == 0) return false;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    // The link of a socket descriptor reads like socket:[12345], so the inode is compared as text.
    // The longest form is 29 characters, so neither buffer can cut off a matching target.
    char want[48];
    snprintf(want, sizeof(want), "socket:[%llu]", static_cast<unsigned long long>(inode));
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char path[300];
        char target[64];
        snprintf(path, sizeof(path), "/proc/self/fd/%s", entry->d_name);
        // readlink adds no terminator, so one byte is kept back for it. A descriptor closed since
        // the directory was read makes it fail, and that entry is skipped.
        ssize_t n = readlink(path, target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (strcmp(target, want) == 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool IsOwnProcessSocket(u32 uid, u64 inode) {
    // The service never changes its user after it starts, so each of its
    // sockets belongs to its effective user.
    return uid == static_cast<u32>(geteuid()) && IsOwnSocketInode(inode);
}

bool IsServiceUser(const LocalPeerOwner& owner) {
    // found must be tested first: an owner that was not found keeps the default uid 0, which would
    // otherwise pass as root.
    return owner.found && (owner.uid == 0 || owner.uid == static_cast<u32>(geteuid()));
}

namespace {

constexpr unsigned kListen = 10;

// Running totals over both tables. uid is that of the last match, so it speaks for all listeners
// only when count is not zero and mixed is false.
struct ListenerScan {
    u32 count = 0;
    u32 uid = 0;
    bool mixed = false;  // listeners of two users
    bool own = false;    // one of this process
};

// Adds to scan every listening socket of table whose local end is one of
// the endpoints.
bool ScanListeners(const char* table, const TcpTableEndpoint* endpoints, u32 endpointCount, ListenerScan& scan) {
    FILE* file = fopen(table, "re");
    // A table that does not exist counts as read and empty. Any other failure could hide a
    // listener, so it makes the whole scan fail.
    if (file == nullptr) return errno == ENOENT;  // no IPv6 on this kernel
    char line[512];
    while (fgets(line, sizeof(line), file) != nullptr) {
        char localText[64];
        unsigned state = 0;
        unsigned uid = 0;
        unsigned long long inode = 0;
        if (sscanf(line, " %*[0-9]: %63s %*s %x %*s %*s %*s %u %*u %llu", localText, &state, &uid, &inode) != 4)
            continue;
        if (state != kListen) continue;
        bool match = false;
        // Stops at the first match, so a socket is counted once even when the exact address is
        // itself the wildcard and both endpoints are equal.
        for (u32 i = 0; i < endpointCount && !match; ++i) match = strcasecmp(localText, endpoints[i].text) == 0;
        if (!match) continue;
        // The count guards the first match, when scan.uid is still the default and not a user that
        // was seen. Once set, mixed stays set: users 1000, 0 and 1000 still give true.
        if (scan.count != 0 && uid != scan.uid) scan.mixed = true;
        if (IsOwnProcessSocket(uid, inode)) scan.own = true;
        scan.uid = uid;
        ++scan.count;
    }
    fclose(file);
    return true;
}

// Every listening socket that a connection to ipv4:port would reach; false
// when a table cannot be read.
bool ScanListenersAt(u32 ipv4, u16 port, ListenerScan& scan) {
    sockaddr_in exact4;
    memset(&exact4, 0, sizeof exact4);
    exact4.sin_family = AF_INET;
    exact4.sin_addr.s_addr = htonl(ipv4);
    exact4.sin_port = htons(port);
    sockaddr_in any4 = exact4;
    any4.sin_addr.s_addr = 0;
    sockaddr_storage exact;
    memset(&exact, 0, sizeof exact);
    memcpy(&exact, &exact4, sizeof exact4);
    const sockaddr_in6 mapped6 = AsIPv6(exact);
    sockaddr_in6 any6 = mapped6;
    memset(&any6.sin6_addr, 0, sizeof any6.sin6_addr);
    const TcpTableEndpoint v4[] = {FormatTcpTableEndpoint(&exact4), FormatTcpTableEndpoint(&any4)};
    // A listener on a mapped address or on the IPv6 wildcard may also take IPv4 connections, so
    // both are searched with the same port.
    const TcpTableEndpoint v6[] = {FormatTcpTableEndpoint(&mapped6), FormatTcpTableEndpoint(&any6)};
    // Both scans add to the same totals, so two users with one listener in each table are still
    // noticed as mixed.
    return ScanListeners("/proc/net/tcp", v4, 2, scan) && ScanListeners("/proc/net/tcp6", v6, 2, scan);
}

}  // namespace

bool FindForeignListenerOwner(u32 ipv4, u16 port, u32* uid) {
    ListenerScan scan;
    // On false the caller's uid is left untouched, so it may be read only after true.
    if (!ScanListenersAt(ipv4, port, scan) || scan.count == 0 || scan.mixed || scan.own) return false;
    *uid = scan.uid;
    return true;
}
