#pragma once
// A mailbox criterion of a route or of the greylisting ignore list: a client
// network, one address, one domain, a list of addresses and domains (written
// inline or read from a file), or a directory that is asked whether it knows
// the address.
//
// Criteria come from the administrator's configuration. Addresses and
// domains are lower-cased when loaded, since the addresses they are
// compared with are lower-cased too.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/ldap/LdapUrl.h"

class MailboxList {
public:
    enum Kind : u32 {
        kNetwork = 0,      // client address in network/mask
        kAddress = 1,      // the address equals text
        kDomain = 2,       // the domain part ("@" included) equals text
        kAddressList = 3,  // entries: "@domain" or addresses
        kDirectory = 4,    // an LDAP directory knows the address
    };

    // Parses one criterion token. Returns a new criterion (the caller owns
    // it), or null with the reason in error.
    static MailboxList* Parse(const char* token, FString& error);

    // For kinds 1 to 4: address (lower-cased) and domain (from its "@" on)
    // match the criterion. Always false for a network.
    bool Matches(const char* address, const char* domain) const;
    // For a network: the client address (host byte order) lies in it.
    bool ContainsClient(u32 client) const { return kind == kNetwork && ((client ^ network) & mask) == 0; }

    Kind kind = kNetwork;
    u32 network = 0;  // host byte order
    u32 mask = 0;
    FString_G text;            // kinds 1 and 2
    CMyStringListT entries;    // kind 3
    LdapUrl directory;         // kind 4
};
