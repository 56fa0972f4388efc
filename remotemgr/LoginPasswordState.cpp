/*
 * Tells whether password logins have no password configured yet, asking the internal user store
 * first and then the user sections of the current configuration snapshot. A single user in the
 * store settles the answer as false.
 */
#include "remotemgr/LoginPasswordState.h"

#include <strings.h>

#include "access/auth/Authenticators.h"
#include "config/ConfigSnapshot.h"
#include "core/containers/CMyStringListT.h"
#include "streams/config/CCfgTree.h"

namespace RemoteManagerLoginState {

bool NoPasswordSet() {
    CMyStringListT users;
    FAuthentication::GetInternal().GetStore().ListUserNames(users);
    if (users.head != nullptr) return false;
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    CCfgTree* section = snapshot != nullptr ? snapshot->GetSubTree("remotemanager") : nullptr;
    // Without a snapshot or section the answer is false, so a missing configuration does not pass
    // for one without passwords.
    bool none = section != nullptr;
    // LDAP logins need no password of ours.
    if (none && section->GetChoice("auth_mode", 0, "internal_user", "ldap_group", nullptr) != 0) none = false;
    CCfgTree::Cursor cursor = none ? section->FirstSubTree() : nullptr;
    while (none && cursor != nullptr) {
        CCfgTree* user = nullptr;
        const char* name = section->NextSubTree(&cursor, &user);
        if (user == nullptr || strncasecmp(name, "user_", 5) != 0) continue;
        // An account with auth "system" does not count, even if it has a passwd text.
        if (strcasecmp(user->GetString("auth", ""), "system") != 0 && user->GetString("passwd", "")[0] != 0)
            none = false;
    }
    ConfigSnapshot::ReleaseRef(snapshot);
    return none;
}

}  // namespace RemoteManagerLoginState
