// PASSWD LIST and PASSWD SET on the internal user store, and LDAP
// CHECKMAILBOX against a directory that the request names.

#include <stdio.h>

#include "access/auth/Authenticators.h"
#include "net/ldap/LdapConnection.h"
#include "net/ldap/LdapUrl.h"
#include "remotemgr/commands/ServiceCommands.h"
#include "service/log/FZvLogD.h"

namespace RemoteManagerCommands {

// False means the list could not be sent, and no response is set here then; true means response
// holds the answer.
bool cmd_PASSWD_LIST(RemoteManager& s, tRequest&, tResponse& response) {
    CMyStringListT names;
    FAuthentication::GetInternal().GetStore().ListUserNames(names);
    if (!s.SendTreeList(names)) return false;
    response.Set(230, "Transfer complete");
    return true;
}

// Sets or clears, depending on the second argument: a missing or empty password removes the user
// from the store. Every path returns true, because a refusal is an ordinary answer carried by
// response.
bool cmd_PASSWD_SET(RemoteManager& s, tRequest& request, tResponse& response) {
    if (request.head == nullptr) {
        response.Set(501, RemoteManager::kSyntaxError);
        return true;
    }
    const char* user = request.head->Text();
    // The second argument is optional, so its node is checked before its text is read; null and an
    // empty text both lead to the removal below.
    const char* password = request.head->next != nullptr ? request.head->next->Text() : nullptr;
    InternalUserStore& store = FAuthentication::GetInternal().GetStore();
    // The password itself is never logged.
    if (password != nullptr && password[0] != 0) {
        if (!store.SetPassword(user, password)) {
            s.Log(LOGT_WARN, "changing the password of '%s' failed", user);
            response.Set(530, "Error updating password-store");
            return true;
        }
        s.Log(LOGT_INFO, "changed the password of '%s'", user);
        response.Set(230, "Password changed");
        return true;
    }
    if (!store.RemoveUser(user)) {
        s.Log(LOGT_WARN, "clearing the password of '%s' failed", user);
        response.Set(530, "Error updating password-store");
        return true;
    }
    s.Log(LOGT_INFO, "cleared the password of '%s'", user);
    // Clearing answers 231 where setting answers 230, so a client can tell from the code which of
    // the two took place.
    response.Set(231, "Password cleared");
    return true;
}

bool cmd_LDAP_CHECKMAILBOX(RemoteManager&, tRequest& request, tResponse& response) {
    // Both arguments are needed, the directory URL and the recipient; this check is what lets the
    // code below follow head and head->next without null tests.
    if (request.count < 2) {
        response.Set(501, RemoteManager::kSyntaxError);
        return true;
    }
    LdapUrl url;
    if (!url.Parse(request.head->Text())) {
        response.Set(501, RemoteManager::kSyntaxError);
        return true;
    }
    LdapConnection connection(LdapLibrary::Shared());
    // Zero is the one result reported as success; any other number goes to the client inside the
    // 530 text.
    const int result = connection.CheckRecipient(url, request.head->next->Text());
    if (result == 0) {
        response.Set(230, "Operation completed successfully");
        return true;
    }
    // Room enough: the longest int, -2147483648, makes a text of 42 characters plus the
    // terminator.
    char text[64];
    snprintf(text, sizeof(text), "%d Error returned by CheckMailBox", result);
    response.Set(530, text);
    return true;
}

}  // namespace RemoteManagerCommands
