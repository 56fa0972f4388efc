/*
 * Builds the process-wide authenticators on first use and puts adapter functions for them into the
 * tables through which the network rules and the configuration load call. Static initialisation
 * only stores the address of BindAuthenticators; running that step fills the tables, builds the
 * objects and loads the LDAP library. Configuration loads then come in through ReloadHook and
 * logins through the adapters, which all reach the same objects.
 */
#include <cstring>

#include "access/auth/AccessAuthenticators.h"
#include "access/auth/Authenticators.h"
#include "config/ConfigLoadHooks.h"
#include "net/ldap/LdapLibrary.h"
#include "service/config/FConfigManager.h"
#include "service/main/StartupBindings.h"

namespace FAuthentication {

namespace {

InternalAuthResult CheckInternal(const Credentials& credentials) {
    // The internal check reads the credentials only.
    Result result;
    Credentials copy;
    copy.user.AssignFString(credentials.user);
    copy.password.AssignFString(credentials.password);
    GetInternal().Authenticate(copy, result);
    // The returned bool is not enough here: it is false for status 1, an unknown user, as well as
    // for 2, a wrong password, and the caller must be told which.
    switch (result.status) {
        case InternalUserStore::kAccepted: return InternalAuthResult::kAccepted;
        case InternalUserStore::kUnknownUser: return InternalAuthResult::kUnknownUser;
        default: return InternalAuthResult::kRefused;
    }
}

bool SetPasswordIfMatches(const char* user, const char* password, const char* setPassword) {
    return GetInternal().GetStore().SetPasswordIfMatches(user, password, setPassword);
}

bool AuthenticateLdap(Credentials& credentials, CMyStringListT& groups) {
    Result result;
    if (!GetLdap().Authenticate(credentials, result))
        return false;
    // Groups are appended after whatever the list already holds; a refused login has returned
    // above and leaves the list untouched.
    for (const CMyStringListT::Node* n = result.values.head; n != nullptr; n = n->next)
        groups.AddTail(n->Text());
    return true;
}

void ReloadHook(ConfigSnapshot* snapshot) { ReloadAuthenticators(snapshot); }

// Only names the start-up step: the authenticators are handed out when the
// program starts, not while its static objects are built.
struct Registration {
    Registration() { g_startupBindings.bindAuthenticators = &BindAuthenticators; }
};

Registration g_registration;

}  // namespace

LdapLibrary& GetSidLibrary() {
    // Never destroyed: the library stays loaded until the process ends.
    static LdapLibrary* library = new LdapLibrary();
    return *library;
}

Internal& GetInternal() {
    static Internal internal;
    return internal;
}

LDAP& GetLdap() {
    static LDAP ldap(GetSidLibrary());
    return ldap;
}

Authenticator& GetNegotiate() {
    static Negotiate negotiate;
    return negotiate;
}

void InstallAuthenticators() {
    g_accessAuthenticators.checkInternal = &CheckInternal;
    g_accessAuthenticators.setPasswordIfMatches = &SetPasswordIfMatches;
    g_accessAuthenticators.authenticateLdap = &AuthenticateLdap;
    g_configLoadHooks.reloadAuthenticators = &ReloadHook;
}

void BindAuthenticators() {
    InstallAuthenticators();
    GetInternal();
    GetLdap();
    GetNegotiate();
    GetSidLibrary().Load(true);
}

void ReloadAuthenticators(ConfigSnapshot* snapshot) {
    const FConfigManager* manager = FConfigManager::GetInstance();
    // The directory has to be set before the reload below, which opens vxpasswd in it; without a
    // manager the store keeps the directory it had.
    if (manager != nullptr)
        GetInternal().GetStore().SetDirectory(manager->GetConfigDirectory());
    GetInternal().Reload();
    if (snapshot != nullptr)
        GetLdap().Apply(snapshot);
    else
        GetLdap().Reload();
}

}  // namespace FAuthentication
