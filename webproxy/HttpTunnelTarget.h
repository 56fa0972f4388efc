#pragma once
// Which CONNECT targets a client may reach. By default a tunnel goes only to
// port 443 of a public address: the proxy must not let its clients into the
// machine itself or the private networks behind it, nor speak other
// protocols through it. A permission-set rule that allows the request with
// a URL entry of the tunnel protocol ("allow url tcptunnel://host:port", or
// such an entry in a URL list) opens the port it names, and, when its host
// is that address itself ("tcptunnel://127.0.0.1:9443"), the gateway's own,
// loopback or link-local address. A name or a wildcard never opens one.

#include "core/winport/WinTypes.h"
#include "net/socket/FSockAddr.h"

class AccessControlContext;
struct GatewayRequestInfo;

struct TunnelTargetPermission {
    bool anyPort = false;     // a port other than 443 is allowed
    bool privateTarget = false;  // the internal address the rule names literally
};

constexpr u16 kTunnelDefaultPort = 443;

// What the rule that decided context (verdict 1) allows for request: a URL
// entry of the request's own protocol (or, but for a tunnel, of none)
// opens the port it names ("allow url http://host:2100") and, when its
// host is an address literal and it names the port, that internal address
// ("allow url ftp://127.0.0.1:2121"). A tunnel's entry opens nothing
// without a port ("allow url tcptunnel://host:22").
// Nothing beyond the default when another node decided, or when the
// verdict is not yet 1.
TunnelTargetPermission FindTunnelTargetPermission(const AccessControlContext& context,
                                                  const GatewayRequestInfo& request);

// True when peer is the proxy's own address for a client connected to
// proxyLocal: that very address and port, or the same port on a loopback
// or interface address of the machine. Tunnelling there would loop back
// into the proxy.
bool IsProxyOwnAddress(const FSockAddr& peer, const FSockAddr& proxyLocal);

// Ports any request may reach without a rule: 80, 443, 21 and 1025-65535.
bool IsSafeTargetPort(u16 port);

// The refusal of a target that leads to the gateway itself, loopback or
// link-local.
constexpr const char* kLocalTargetRefusal = "Connecting to the gateway's own or local addresses is not permitted";

// Why request must not be forwarded or tunnelled, or null: a port outside
// the safe ports (unless permission.anyPort), or a host that leads to the
// gateway itself, loopback or link-local (unless permission.privateTarget).
// The host is resolved within timeoutMs; a name that does not resolve is
// left to the connect, which fails on it. Checked too for a request that
// goes through an upstream proxy: the parent would connect in our place.
const char* FindTargetRefusal(const GatewayRequestInfo& request, const TunnelTargetPermission& permission,
                              u32 timeoutMs);
