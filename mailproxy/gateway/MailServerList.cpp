/*
 * Scans the server list in place, entry by entry, and grades how closely it names a host and port.
 * That grade decides how far a connection may reach; an address is turned into text and put
 * through the same scan.
 */
#include "mailproxy/gateway/MailServerList.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "net/socket/AddressScope.h"
#include "net/socket/FSockAddr.h"

MailServerListing FindMailServerListing(const char* list, const char* host, u16 port, u16 standardPort) {
    if (list == nullptr || host == nullptr || host[0] == '\0') return MailServerListing::kNotListed;
    const size_t hostLength = strlen(host);
    MailServerListing found = MailServerListing::kNotListed;
    const char* p = list;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char* end = p;
        while (*end != '\0' && *end != ' ' && *end != '\t' && *end != ',') end++;
        const size_t length = static_cast<size_t>(end - p);
        if (length >= hostLength && strncasecmp(p, host, hostLength) == 0) {
            if (length == hostLength) {
                // Without a port: the host at any port, its standard port
                // named as such.
                if (port == standardPort) return MailServerListing::kPortListed;
                // The scan goes on, as a later entry may name the port: with "mx.test
                // mx.test:1143", port 1143 gets this first, then kPortListed.
                found = MailServerListing::kHostListed;
            } else if (p[hostLength] == ':' && static_cast<u32>(atoi(p + hostLength + 1)) == port) {
                return MailServerListing::kPortListed;
            }
        }
        // Trailing separators leave an empty last entry, too short to match since host is not
        // empty.
        p = end;
    }
    return found;
}

TargetScope MailServerScope(bool configured, MailServerListing listing, const char* host) {
    if (configured || (listing == MailServerListing::kPortListed && IsAddressLiteral(host))) return TargetScope::kAny;
    return listing != MailServerListing::kNotListed ? TargetScope::kNotGatewayLocal : TargetScope::kPublicOnly;
}

bool MailServerListsAddress(const char* list, const FSockAddr& address, u16 standardPort) {
    FString_G text = address.ToString();
    return FindMailServerListing(list, text.CStr(), address.GetPort(), standardPort) == MailServerListing::kPortListed;
}
