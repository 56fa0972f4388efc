#pragma once
// The process-wide network environment: how sockets wait (epoll, or select
// where the kernel has no epoll), the kernel's transparent-proxy support and
// the machine's IPv4 interface addresses. InitNetworkEnvironment probes it
// once before the service's threads start; afterwards it is only read,
// except for the three transparent-proxy settings that a configuration load
// applies on the main thread.
//
// The probe never sends a packet: transparent-proxy support is detected with
// socket options alone.

#include <sys/socket.h>

#include "core/winport/WinTypes.h"

enum class NetWaitMethod { kEpoll, kSelect };

// Transparent-proxy kernel interfaces.
constexpr i32 kTproxyNone = 0;
constexpr i32 kTproxyV2 = 2;           // the old IP_TPROXY socket option
constexpr i32 kTproxyTransparent = 4;  // IP_TRANSPARENT

// The old TPROXY version 2 socket option and its operations.
constexpr int kSolIpTproxy = 11274;
constexpr u32 kTproxyOpVersion = 0;
constexpr u32 kTproxyOpAssign = 1;
constexpr u32 kTproxyOpFlags = 4;
constexpr u32 kTproxyFlagConnect = 1;  // ITP_CONNECT
constexpr u32 kTproxyFlagListen = 2;   // ITP_LISTEN

// The select sets of the sockets have room for descriptors below this.
constexpr i32 kSelectSetBits = 65536;

// Client-port offset for transparent sources while the setting
// tproxy_clientport_transpose is on (the start value).
constexpr i32 kDefaultClientPortOffset = 32000;

struct NetInterfaceEntry {
    char name[16];  // zero-terminated, at most 15 characters
    u32 address;    // IPv4, host order; 0 ends the table
};
constexpr u32 kMaxNetInterfaces = 256;

// Runs the three probes (wait method, transparent proxy, interfaces) unless
// they ran already. Called before main by a static initializer and again by
// the main object, where it does nothing.
void InitNetworkEnvironment();

NetWaitMethod GetNetWaitMethod();
// Test hook: switches the wait method. Only sockets and sets created after
// the switch follow it, so tests switch before they create any.
void SetNetWaitMethod(NetWaitMethod method);

// kTproxyNone, kTproxyV2 or kTproxyTransparent, as in force now.
i32 GetTproxyVersion();
// Version found by the probe, before any setting.
i32 GetProbedTproxyVersion();
// Accept asks the NAT table for the original destination even with
// IP_TRANSPARENT support.
bool GetTproxyRedirectMode();
i32 GetClientPortOffset();

// Applies the global settings tproxy_ignore (version 0 while set),
// tproxy_by_redirect (redirect mode, only while the version is not 0) and
// tproxy_clientport_transpose (offset kDefaultClientPortOffset or 0).
// Called on the main thread at a configuration load.
void ApplyTproxySettings(bool ignore, bool byRedirect, bool clientPortTranspose);
// Test hook: sets the version in force directly.
void SetTproxyVersion(i32 version);

// Next value of the source-port counter of version-2 bindings (atomic).
u32 NextTproxySourcePortCounter();

// The source port of a transparent connection: port + offset, where a sum
// above 65535 wraps to sum - 65536 + 1024 (ports below 1024 are skipped).
// Offset 0 leaves the port.
u16 TransposeClientPort(u16 port, i32 offset);

// The interface table: entries up to the first with address 0 (at most
// kMaxNetInterfaces).
const NetInterfaceEntry* GetNetInterfaces(u32* count);
// True when address (host order, not 0) is the address of an interface,
// also one added after start.
bool IsLocalInterfaceAddress(u32 address);
// True when address (IPv4 or IPv6; the port is ignored) is on one of the
// machine's interfaces now (read again at most once a second).
bool IsCurrentInterfaceAddress(const sockaddr* address);
// The address (host order) of the interface named name; 0 when none.
u32 FindInterfaceAddress(const char* name);
