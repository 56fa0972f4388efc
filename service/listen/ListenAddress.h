#pragma once
// The listening addresses of a service, read from its configuration section.
// The values come from the administrator's configuration; the load refuses
// an address or a port that cannot be read (CheckListenPorts), so that no
// listener is bound to all addresses or dropped by mistake.

#include "core/winport/WinTypes.h"

class CCfgTree;
class FString;

// A dotted IPv4 address, else the address that the interface table records
// for an interface of that name (e.g. "eth0"), else 0. Host order.
u32 ResolveListenAddress(const char* text);

struct ListenEndpoint {
    u32 address;  // host order
    u16 port;
};

// The endpoints of a service: the tokens of the values of "listen",
// "<prefix>_port" and "<prefix>_alternate_ports" in section (null reads as
// empty), split at blanks, commas and semicolons (double quotes group); the
// default port alone when there is none. A token is "address:port" or a
// port alone, which gets the address of "<prefix>_addr" (default
// "0.0.0.0"). Tokens whose port is 0 or not a port are skipped; so are
// repeats of an earlier endpoint. Writes at most max endpoints and returns
// how many were written.
u32 ReadListenEndpoints(CCfgTree* section, const char* prefix, const char* defaultPort, ListenEndpoint* out,
                        u32 max);

// Refuses port tokens of the same keys that are no number ("8080x") or
// numbers no socket can have (below 0 or above 65535): appends "ERROR:
// Invalid port '<token>' (specified via option '<sectionName>/<key>') -
// aborting" to messages and returns false. An address (of "address:port"
// or "<prefix>_addr") that is neither a dotted IPv4 address nor a known
// interface is refused the same way as "ERROR: Invalid address ...". A
// null section passes.
bool CheckListenPorts(CCfgTree* section, const char* sectionName, const char* prefix, FString& messages);
