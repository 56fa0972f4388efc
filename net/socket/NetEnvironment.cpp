// The network environment probes and the process-wide switches they set.

#include "net/socket/NetEnvironment.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/winport/ThreadClock.h"

#ifndef IP_TRANSPARENT
// Headers that predate the option lack the constant; with it defined here the file builds anyway,
// and ProbeTproxy asks the running kernel whether the option works.
#define IP_TRANSPARENT 19
#endif

namespace {

// These variables start from constants, so they hold these values before any static initializer
// runs. A reader called early therefore finds g_probed false and probes, and its results are not
// reset later.
bool g_probed = false;
NetWaitMethod g_waitMethod = NetWaitMethod::kSelect;
// What the kernel supports, kept apart from the version in force so that ApplyTproxySettings can
// bring it back after tproxy_ignore was set.
i32 g_probedTproxy = kTproxyNone;
i32 g_tproxyVersion = kTproxyNone;
bool g_redirectMode = false;
i32 g_clientPortOffset = kDefaultClientPortOffset;
std::atomic<u32> g_sourcePortCounter{0};
NetInterfaceEntry g_interfaces[kMaxNetInterfaces];
u32 g_interfaceCount = 0;

// The size hint of epoll_create must be above 0 but has no other effect here; the descriptor only
// proves that the call works.
NetWaitMethod ProbeWaitMethod() {
    int fd = epoll_create(1);
    if (fd < 0) return NetWaitMethod::kSelect;
    close(fd);
    return NetWaitMethod::kEpoll;
}

// Detects the transparent-proxy interface by socket options on a test socket.
// Nothing is bound or sent.
i32 ProbeTproxy() {
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        perror("socket");
        return kTproxyNone;
    }
    i32 version = kTproxyNone;
    int on = 1;
    // Linux grants this option only to a process with network privileges, so the result depends on
    // the rights at start as well as on the kernel. The old interface is tried only when this one
    // is refused.
    if (setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof(on)) == 0) {
        version = kTproxyTransparent;
    } else {
        u32 request[3] = {kTproxyOpVersion, 0x02000000u, 0};
        if (setsockopt(fd, SOL_IP, kSolIpTproxy, request, sizeof(request)) == 0) version = kTproxyV2;
    }
    close(fd);
    return version;
}

void ProbeInterfaces() {
    g_interfaceCount = 0;
    memset(g_interfaces, 0, sizeof(g_interfaces));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        return;
    }
    ifreq records[kMaxNetInterfaces];
    ifconf conf;
    memset(records, 0, sizeof(records));
    // ifc_len goes in as the buffer size and comes back as the bytes filled, so a completely
    // filled buffer is the only hint that interfaces may be left out.
    conf.ifc_len = sizeof(records);
    conf.ifc_req = records;
    if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
        if (conf.ifc_len >= static_cast<int>(sizeof(records))) {
            printf("SIOCGIFCONF: too many interfaces, list truncated\n");
        }
        u32 n = static_cast<u32>(conf.ifc_len) / sizeof(ifreq);
        for (u32 i = 0; i < n && i < kMaxNetInterfaces; ++i) {
            NetInterfaceEntry& entry = g_interfaces[g_interfaceCount++];
            memcpy(entry.name, records[i].ifr_name, 15);
            entry.name[15] = 0;
            sockaddr_in sin;
            // Copying the address out avoids reading the generic sockaddr through another type. It
            // is stored in host order because the lookups compare host-order values.
            memcpy(&sin, &records[i].ifr_addr, sizeof(sin));
            entry.address = ntohl(sin.sin_addr.s_addr);
        }
    }
    close(fd);
}

// Probes before main so that every socket follows the same wait method.
struct NetEnvironmentInit {
    NetEnvironmentInit() { InitNetworkEnvironment(); }
} g_netEnvironmentInit;

}  // namespace

// g_probed is a plain flag without a lock, so the first call must finish before other threads use
// the readers. It is set last, after all results are in place.
void InitNetworkEnvironment() {
    if (g_probed) return;
    g_waitMethod = ProbeWaitMethod();
    g_probedTproxy = ProbeTproxy();
    g_tproxyVersion = g_probedTproxy;
    ProbeInterfaces();
    g_probed = true;
}

// The readers probe first themselves, so that sockets made by other static
// initializers (which may run before this file's) see the probed values.
NetWaitMethod GetNetWaitMethod() {
    InitNetworkEnvironment();
    return g_waitMethod;
}

void SetNetWaitMethod(NetWaitMethod method) {
    // Probing first keeps a later first probe from overwriting the method set here.
    InitNetworkEnvironment();
    g_waitMethod = method;
}

i32 GetTproxyVersion() {
    InitNetworkEnvironment();
    return g_tproxyVersion;
}

i32 GetProbedTproxyVersion() {
    InitNetworkEnvironment();
    return g_probedTproxy;
}

bool GetTproxyRedirectMode() { return g_redirectMode; }
i32 GetClientPortOffset() { return g_clientPortOffset; }

// Each call starts again from the probed version, so a load without tproxy_ignore restores it. The
// redirect mode tests the version just put in force, so that assignment has to come first.
void ApplyTproxySettings(bool ignore, bool byRedirect, bool clientPortTranspose) {
    InitNetworkEnvironment();
    g_tproxyVersion = ignore ? kTproxyNone : g_probedTproxy;
    g_redirectMode = byRedirect && g_tproxyVersion != kTproxyNone;
    g_clientPortOffset = clientPortTranspose ? kDefaultClientPortOffset : 0;
}

void SetTproxyVersion(i32 version) {
    InitNetworkEnvironment();
    g_tproxyVersion = version;
}

// fetch_add returns the old value, so the added 1 makes the first result 1, and concurrent callers
// get different values until the u32 wraps.
u32 NextTproxySourcePortCounter() { return g_sourcePortCounter.fetch_add(1) + 1; }

u16 TransposeClientPort(u16 port, i32 offset) {
    if (offset == 0) return port;
    u32 sum = static_cast<u32>(port) + static_cast<u32>(offset);
    // With offset 32000, port 40000 gives 72000, which becomes 7488; port 33536 gives 65536, which
    // becomes 1024, the lowest wrapped result.
    if (sum > 65535) sum = sum - 65536 + 1024;
    return static_cast<u16>(sum);
}

// The pointer leads to the static table, which the caller must not free; count may be null.
const NetInterfaceEntry* GetNetInterfaces(u32* count) {
    InitNetworkEnvironment();
    if (count) *count = g_interfaceCount;
    return g_interfaces;
}

bool IsLocalInterfaceAddress(u32 address) {
    InitNetworkEnvironment();
    if (address == 0) return false;
    for (u32 i = 0; i < g_interfaceCount; ++i) {
        if (g_interfaces[i].address == address) return true;
    }
    // The table is read at start; an address added since (DHCP, a new
    // alias) is found in the interfaces as they are now.
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    return IsCurrentInterfaceAddress(reinterpret_cast<const sockaddr*>(&sin));
}

bool IsCurrentInterfaceAddress(const sockaddr* address) {
    // The addresses of the interfaces as they are now, read again at most
    // once a second: a lookup per request must not dump the interfaces
    // each time.
    static std::mutex lock;
    // 0 means that the interfaces were not read yet.
    static u64 readAt = 0;
    static std::vector<sockaddr_in6> current;  // IPv4 ones as mapped
    // Brings both families into one form, IPv4 as ::ffff:a.b.c.d, so that a single 16-byte
    // comparison serves both. Other families are refused, and the port stays 0.
    auto mapped = [](const sockaddr* a, sockaddr_in6& out) {
        memset(&out, 0, sizeof out);
        out.sin6_family = AF_INET6;
        if (a->sa_family == AF_INET6) {
            out.sin6_addr = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
            return true;
        }
        if (a->sa_family != AF_INET) return false;
        out.sin6_addr.s6_addr[10] = 0xFF;
        out.sin6_addr.s6_addr[11] = 0xFF;
        memcpy(&out.sin6_addr.s6_addr[12], &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, 4);
        return true;
    };
    sockaddr_in6 wanted;
    if (!mapped(address, wanted)) return false;
    // Held through the refresh and the search, since another thread could otherwise clear the
    // vector while it is being walked.
    std::lock_guard<std::mutex> guard(lock);
    const u64 now = GetTickCount64();
    if (readAt == 0 || now - readAt >= 1000) {
        // Set before the read, so a failing getifaddrs also waits out the second; until then the
        // list is empty and each lookup returns false. After a read at tick 5000, tick 5999 still
        // uses the list and tick 6000 reads again.
        readAt = now;
        current.clear();
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
                sockaddr_in6 one;
                // An interface without an address has a null ifa_addr, and link-layer entries are
                // refused by mapped.
                if (a->ifa_addr != nullptr && mapped(a->ifa_addr, one)) current.push_back(one);
            }
            freeifaddrs(list);
        }
    }
    for (const sockaddr_in6& one : current)
        if (memcmp(&one.sin6_addr, &wanted.sin6_addr, sizeof wanted.sin6_addr) == 0) return true;
    return false;
}

// Searches only the table from the probe and returns the first exact, case-sensitive match, so an
// interface added later is not found here.
u32 FindInterfaceAddress(const char* name) {
    InitNetworkEnvironment();
    if (!name) return 0;
    for (u32 i = 0; i < g_interfaceCount; ++i) {
        if (strcmp(g_interfaces[i].name, name) == 0) return g_interfaces[i].address;
    }
    return 0;
}
