// The rule-given exceptions for CONNECT targets.

#include "webproxy/HttpTunnelTarget.h"

#include <netinet/in.h>

#include "access/acl/AccessControlContext.h"
#include "access/acl/PermissionNodes.h"
#include "access/acl/UrlEntry.h"
#include "net/httpproto/GatewayRequestInfo.h"
#include "net/httpproto/HttpTables.h"
#include "net/socket/NetEnvironment.h"

namespace {

bool HasWildcard(const FString_G& host) {
    const u8* data = host.Data();
    for (u32 i = 0; i < host.Length(); ++i)
        if (data[i] == '*') return true;
    return false;
}

}  // namespace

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
        if (entry == nullptr || !entry->Matches(request)) continue;
        if (entry->protocol != kProtoTcpTunnel || entry->port == 0) return permission;
        permission.anyPort = true;
        permission.privateTarget = !entry->host.IsEmpty() && !HasWildcard(entry->host);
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
