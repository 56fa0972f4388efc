#pragma once
// The listening addresses of a service, read from its configuration section.
// The values come from the administrator's configuration and are read as
// they stand: an unreadable address is 0.0.0.0, an unreadable port is
// skipped.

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

// Refuses port tokens of the same keys that are numbers no socket can have
// (below 0 or above 65535): appends "ERROR: Invalid port '<token>'
// (specified via option '<sectionName>/<key>') - aborting" to messages and
// returns false. A null section passes.
bool CheckListenPorts(CCfgTree* section, const char* sectionName, const char* prefix, FString& messages);
