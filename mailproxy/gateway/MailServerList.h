#pragma once
// The mail proxies' server list (ALLOWED_SERVERS): blank- or comma-separated
// entries "host" or "host:port", and where a server that a client named (in
// its login, or as the destination of a redirected connection) may lead.

#include "core/winport/WinTypes.h"
#include "net/socket/TargetScope.h"

class FSockAddr;

// How the list names host:port.
enum class MailServerListing : u8 {
    kNotListed,
    kHostListed,  // an entry without a port names the host, at another port
    kPortListed,  // an entry names the host with this port, or without a
                  // port where port is the protocol's standard one
};

// The listing of host (compared without regard to case) at port;
// standardPort: the protocol's own port (110 for POP3, 143 for IMAP).
MailServerListing FindMailServerListing(const char* list, const char* host, u16 port, u16 standardPort);

// Where a connection to host may lead: anywhere for the configured server
// and for an address literal listed with its port (kPortListed); the
// private networks but never this host (loopback, link-local, its own
// addresses) for another listed server, whose name is its owner's word or
// whose other ports the list did not name; only public addresses for an
// unlisted one.
TargetScope MailServerScope(bool configured, MailServerListing listing, const char* host);

// True when the list names the address itself (an address literal, as
// inet_ntop writes it) at port as kPortListed does.
bool MailServerListsAddress(const char* list, const FSockAddr& address, u16 standardPort);
