/*
 * Turns an account section's settings into an access level: the peer's address must first match
 * one of the section's masks, and only then do the rights words decide.
 */
#include "remotemgr/AccountGrant.h"

#include <string.h>
#include <strings.h>

#include "remotemgr/RemoteManagerSettings.h"
#include "streams/config/CCfgTree.h"

AccountGrant GrantOfRights(const char* rights) {
    const bool all = strcasestr(rights, "all") != nullptr;
    // "write" without "read" grants nothing, while "all" is enough by itself.
    if (!all && strcasestr(rights, "read") == nullptr) return AccountGrant::kNone;
    return all || strcasestr(rights, "write") != nullptr ? AccountGrant::kWrite : AccountGrant::kRead;
}

AccountGrant GrantFor(CCfgTree* account, const char* client) {
    CIpMaskList allow;
    AddIpMasksFromText(allow, account->GetString("allowip", "0.0.0.0/0.0.0.0"));
    u32 address = 0;
    ParseDottedIPv4(client, static_cast<u32>(strlen(client)), &address);
    if (allow.Find(address) == nullptr) return AccountGrant::kNone;
    return GrantOfRights(account->GetString("rights", ""));
}
