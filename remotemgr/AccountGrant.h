#pragma once
// What an account section of the remote manager (<USER_name> inside
// <REMOTEMANAGER>, named by a user or an LDAP group) grants: the words of
// its RIGHTS ("read", "write", "all", anywhere, without regard to case)
// and, for a peer, its ALLOWIP list.

class CCfgTree;

enum class AccountGrant { kNone, kRead, kWrite };

// What the RIGHTS text grants, whoever asks.
AccountGrant GrantOfRights(const char* rights);
// What the account grants a peer at client (dotted IPv4): none when its
// ALLOWIP (all addresses when unset) does not hold the address.
AccountGrant GrantFor(CCfgTree* account, const char* client);
