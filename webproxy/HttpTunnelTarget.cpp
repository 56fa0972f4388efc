// The rule-given exceptions for CONNECT targets.

#include "webproxy/HttpTunnelTarget.h"

#include <netinet/in.h>

#include "access/acl/AccessControlContext.h"
#include "access/acl/PermissionNodes.h"
#include "access/acl/UrlEntry.h"
#include "net/httpproto/GatewayRequestInfo.h"
#include "net/httpproto/HttpTables.h"
#include "net/socket/AddressScope.h"
#include "net/socket/HostLookup.h"
#include "net/socket/NetEnvironment.h"

TunnelTargetPermission FindTunnelTargetPermission(const AccessControlContext& context,
                                                  const GatewayRequestInfo& request) {
    TunnelTargetPermission permission;
    if (context.verdict != kVerdictAllow) return permission;
    const FAccessControl::ACLobject* node = context.FindCheck();
    if (node == nullptr) return permission;
    const auto* check = static_cast<const FAccessControl::Check*>(node);
    // The criterion is one URL entry or the entries of a URL list, linked
    // by next; the entry that matches the request is the one that allowed.
    for (const FAccessControl::ACLobject* c = check->criterion; c != nullptr; c = c->next) {
        const auto* entry = dynamic_cast<const FAccessControl::URL*>(c);
        if (entry == nullptr || !entry->Matches(request, true)) continue;
        // A tunnel needs an entry of its own scheme; other requests take one
        // of theirs or one without scheme.
        const bool sameProtocol = entry->protocol == static_cast<i32>(request.protocol) ||
                                  (request.protocol != kProtoTcpTunnel && entry->protocol == FAccessControl::URL::kAnyProtocol);
        if (!sameProtocol) return permission;
        // Only the address itself with its port opens an internal target:
        // a name's answer is its owner's word, not the administrator's.
        const bool literalTarget = entry->port != 0 && IsAddressLiteral(FString_G(entry->host).CStr());
        // A tunnel's entry names its port to open anything.
        if (request.protocol == kProtoTcpTunnel && entry->port == 0) return permission;
        permission.anyPort = entry->port != 0;
        permission.privateTarget = literalTarget;
        return permission;
    }
    return permission;
}

bool IsProxyOwnAddress(const FSockAddr& peer, const FSockAddr& proxyLocal) {
    if (peer.SameBytes(proxyLocal)) return true;
    if (peer.GetPort() != proxyLocal.GetPort()) return false;
    if (peer.IsIPv4()) {
        const u32 address = peer.GetIPv4();
        return (address >> 24) == 127 || IsLocalInterfaceAddress(address);
    }
    return peer.IsIPv6() && IN6_IS_ADDR_LOOPBACK(&peer.GetV6()->sin6_addr);
}

bool IsSafeTargetPort(u16 port) { return port == 80 || port == 443 || port == 21 || port >= 1025; }

const char* FindTargetRefusal(const GatewayRequestInfo& request, const TunnelTargetPermission& permission,
                              u32 timeoutMs) {
    if (!permission.anyPort && !IsSafeTargetPort(request.port)) return "Connecting to this port not permitted";
    if (permission.privateTarget) return nullptr;
    FString_G host(request.host);
    // A bracketed IPv6 literal resolves without its brackets.
    if (host.Length() > 2 && host.Data()[0] == '[' && host.Data()[host.Length() - 1] == ']') {
        host.CutRight(1);
        host.CutLeft(1);
    }
    addrinfo* result = nullptr;
    if (ResolveHostWithin(host.CStr(), timeoutMs, &result) != 0) return nullptr;
    bool local = false;
    for (addrinfo* a = result; a != nullptr && !local; a = a->ai_next) {
        if (a->ai_addr == nullptr) continue;
        FSockAddr address;
        address.SetFromSystem(a->ai_addr, a->ai_addrlen);
        local = IsGatewayLocalAddress(address);
    }
    freeaddrinfo(result);
    return local ? kLocalTargetRefusal : nullptr;
}
