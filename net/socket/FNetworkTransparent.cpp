// FNetwork: binding to foreign source addresses (transparent proxying) and
// recognising intercepted connections at accept.

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "net/socket/FNetwork.h"

// From linux/netfilter_ipv4.h, which clashes with netinet/in.h.
#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80
#endif
#ifndef IP_TRANSPARENT
#define IP_TRANSPARENT 19
#endif

namespace {

// The 12-byte argument of the version-2 option.
struct TproxyRequest {
    u32 op;
    // op tells which view is in use: addr for an assignment, flags for a flags request.
    union {
        u32 version;
        u32 flags;
        struct {
            u32 address;  // network order
            u16 port;     // network order
        } __attribute__((packed)) addr;
    } v;
} __attribute__((packed));

bool SetTproxyOption(int fd, const TproxyRequest& request) {
    // The option always gets exactly 12 bytes, zero-filled, whatever size the compiler gives the
    // struct.
    u8 raw[12] = {};
    memcpy(raw, &request, sizeof(request) < sizeof(raw) ? sizeof(request) : sizeof(raw));
    return setsockopt(fd, SOL_IP, kSolIpTproxy, raw, sizeof(raw)) == 0;
}

}  // namespace

void FNetwork::BindTproxyV2Port() {
    // The first port lies between 1024 and 65534. A counter of 100 tries 1124, 1140 and so on up
    // to 1364, while 64500 tries 65524 and stops, since 65540 is out of range. Successive calls
    // start at different ports if the counter moves on.
    u32 n = NextTproxySourcePortCounter() % 64511;
    for (u32 i = 0; i < 16; ++i) {
        u32 port = n + 1024 + i * 16;
        if (port > 65535) break;
        FSockAddr local;
        local.SetIPv4(0x01020304u, static_cast<u16>(port));  // 1.2.3.4: bound, never sent to
        if (bind(m_fd, local.Get(), static_cast<socklen_t>(local.GetLength())) == 0) return;
    }
    Throw("Failed to bind local port (TPROXY)");
}

void FNetwork::SetTransparentSource(const FSockAddr& source, bool applyOffset) {
    i32 version = GetTproxyVersion();
    // Version 2 needs two steps: the socket is first bound to a placeholder address with a free
    // port, then the foreign source is assigned to it by a socket option.
    if (version == kTproxyV2) BindTproxyV2Port();
    FSockAddr bound = source;
    if (applyOffset) bound.SetPort(TransposeClientPort(bound.GetPort(), GetClientPortOffset()));
    bool ok = false;
    if (version == kTproxyV2) {
        TproxyRequest request;
        memset(&request, 0, sizeof(request));
        request.op = kTproxyOpAssign;
        // Address and port are already in network order in the socket address and are copied
        // without conversion.
        request.v.addr.address = bound.GetV4()->sin_addr.s_addr;
        request.v.addr.port = bound.GetV4()->sin_port;
        ok = SetTproxyOption(m_fd, request);
    } else {
        int on = 1;
        // The option must be set before bind, because the kernel otherwise refuses an address that
        // is not its own.
        ok = setsockopt(m_fd, SOL_IP, IP_TRANSPARENT, &on, sizeof(on)) == 0 &&
             bind(m_fd, bound.Get(), static_cast<socklen_t>(bound.GetLength())) == 0;
    }
    if (!ok) {
        FString_G text = bound.ToString();
        ThrowFormat("TPROXY_ASSIGN failed for %s:%d (TPROXY)", text.CStr(), static_cast<int>(bound.GetPort()));
    }
    // Set only after success. With version 2 this is the assigned source, not the placeholder that
    // was bound.
    m_local = bound;
}

void FNetwork::SetTransparentSource6(const FSockAddr& source, bool applyOffset) {
    // Checked first, so an unsupported version throws before the socket is changed.
    if (GetTproxyVersion() < kTproxyTransparent) Throw("TPROXY V2 can only use IPV4");
    FSockAddr bound = source;
    if (applyOffset) bound.SetPort(TransposeClientPort(bound.GetPort(), GetClientPortOffset()));
    int on = 1;
    if (setsockopt(m_fd, SOL_IP, IP_TRANSPARENT, &on, sizeof(on)) != 0 ||
        bind(m_fd, bound.Get(), static_cast<socklen_t>(bound.GetLength())) != 0) {
        FString_G text = bound.ToString();
        ThrowFormat("TPROXY_ASSIGN failed for %s:%d (TPROXY)", text.CStr(), static_cast<int>(bound.GetPort()));
    }
    m_local = bound;
}

void FNetwork::SetTproxyFlags(u32 flags, const char* text) {
    // With other versions this does nothing, so callers need not check the version themselves.
    if (GetTproxyVersion() != kTproxyV2) return;
    TproxyRequest request;
    memset(&request, 0, sizeof(request));
    request.op = kTproxyOpFlags;
    request.v.flags = flags;
    if (!SetTproxyOption(m_fd, request)) Throw(text);
}

void FNetwork::ConnectTransparent(const FSockAddr* source) {
    CreateSocket(AF_INET);
    // The socket exists at this point but is unbound, so without a source or TPROXY the system
    // chooses the local address as usual.
    if (!source || GetTproxyVersion() == kTproxyNone) return;
    SetTransparentSource(*source, true);
    SetTproxyFlags(kTproxyFlagConnect, "ITP_CONNECT failed (TPROXY)");
}

void FNetwork::ConnectTransparent6(const FSockAddr* source) {
    CreateSocket(AF_INET6);
    if (!source || GetTproxyVersion() == kTproxyNone) return;
    SetTransparentSource6(*source, true);
}

void FNetwork::ListenTransparent(u32 address, u16 port, const FSockAddr& source, bool noOffset) {
    (void)address;  // the socket listens on the foreign source, not here
    (void)port;
    CreateSocket(source.IsIPv6() ? AF_INET6 : AF_INET);
    if (source.IsIPv6()) {
        SetTransparentSource6(source, !noOffset);
    } else {
        SetTransparentSource(source, !noOffset);
    }
    // The source has to be assigned before the flag is set, and both come before the socket starts
    // listening.
    SetTproxyFlags(kTproxyFlagListen, "ITP_LISTEN failed (TPROXY)");
    StartListening();
}

void FNetwork::DetectInterception(const FNetwork& listener) {
    // An empty original destination is how a direct connection is told from an intercepted one, so
    // each early return below leaves it empty.
    m_originalDest.Clear();
    i32 version = GetTproxyVersion();
    if (version != kTproxyTransparent || GetTproxyRedirectMode()) {
        // The IPv6 structure is large enough for an IPv4 answer too; len then tells how much was
        // filled in.
        sockaddr_in6 dest;
        socklen_t len = sizeof(dest);
        if (getsockopt(m_fd, SOL_IP, SO_ORIGINAL_DST, &dest, &len) == 0) {
            FSockAddr original;
            original.SetFromSystem(reinterpret_cast<sockaddr*>(&dest), len);
            // Redirection rewrites the destination. If the recorded one equals the local address,
            // nothing was rewritten. Any answer from this option settles the question, and the
            // transparent check below is not reached.
            if (original.IsEmpty() || original.SameBytes(m_local)) return;  // direct
            m_originalDest = original;
            return;
        }
        // Only transparent mode has a second way to find out; for the others a failed query means
        // a direct connection.
        if (version != kTproxyTransparent) return;
    }
    int transparent = 0;
    socklen_t len = sizeof(transparent);
    if (getsockopt(m_fd, SOL_IP, IP_TRANSPARENT, &transparent, &len) != 0 || transparent == 0) return;

    // getsockname of a transparent socket gives the address the client
    // really connected to.
    FSockAddr dest = m_local;
    const FSockAddr& own = listener.GetLocal();
    // Equal ports alone do not prove a direct connection; the address must also be the listener's
    // own, or a local interface's when it listens on all addresses. With a listener on port 8080,
    // a client that connected to port 80 counts as intercepted at once.
    if (dest.GetPort() == own.GetPort()) {
        u32 ip = dest.GetIPv4();
        u32 listenIp = own.GetIPv4();
        if ((listenIp != 0 && ip == listenIp) || (listenIp == 0 && IsLocalInterfaceAddress(ip))) return;
    }
    // Intercepted: the local side is the listener, the real target is kept
    // as the original destination.
    m_local = own;
    m_originalDest = dest;
}
