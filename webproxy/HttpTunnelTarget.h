#pragma once
// Which CONNECT targets a client may reach. By default a tunnel goes only to
// port 443 of a public address: the proxy must not let its clients into the
// machine itself or the private networks behind it, nor speak other
// protocols through it. A permission-set rule that allows the request with
// a URL entry of the tunnel protocol ("allow url tcptunnel://host:port", or
// such an entry in a URL list) opens the port it names, and, when its host
// has no wildcard, the private or local address that host leads to.

#include "core/winport/WinTypes.h"
#include "net/socket/FSockAddr.h"

class AccessControlContext;
struct GatewayRequestInfo;

struct TunnelTargetPermission {
    bool anyPort = false;     // a port other than 443 is allowed
    bool privateTarget = false;  // loopback, private and local addresses too
};

constexpr u16 kTunnelDefaultPort = 443;

// What the rule that decided context (verdict 1) allows for the tunnel of
// request; nothing beyond the default when another node decided, or when
// the verdict is not yet 1.
TunnelTargetPermission FindTunnelTargetPermission(const AccessControlContext& context,
                                                  const GatewayRequestInfo& request);

// True when peer is the proxy's own address for a client connected to
// proxyLocal: that very address and port, or the same port on a loopback
// or interface address of the machine. Tunnelling there would loop back
// into the proxy.
bool IsProxyOwnAddress(const FSockAddr& peer, const FSockAddr& proxyLocal);
