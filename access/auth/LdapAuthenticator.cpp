/*
 * Holds directory-login settings that can be replaced while logins run, and checks credentials
 * against them. Applying a configuration checks the section, the library and the URL first, then
 * publishes the parsed settings under the lock; a failure publishes a reason instead. A login
 * copies the settings under the same lock and does its network work after releasing it, so a slow
 * server holds up neither a reload nor another login. When SIDs are wanted, a second connection
 * under the service account translates the user name and the returned values once the password has
 * been accepted.
 */
#include "access/auth/LdapAuthenticator.h"

#include "access/auth/SidText.h"
#include "config/ConfigSnapshot.h"
#include "net/ldap/LdapCodes.h"
#include "net/ldap/LdapConnection.h"
#include "net/ldap/LdapLibrary.h"
#include "net/ldap/LdapText.h"
#include "service/log/FZvLogD.h"
#include "streams/ffile/FMutexHold.h"
#include "streams/config/CCfgTree.h"

namespace FAuthentication {

namespace {

constexpr int kSidSearchSizeLimit = 2000;

// The SID text of the one entry whose sAMAccountName is account; false when
// there is not exactly one such entry with a readable SID.
bool LookUpSid(LdapConnection& connection, const LdapUrl& settings, const char* account, FString& sid) {
    LdapLibrary& library = connection.GetLibrary();
    // A SID is binary and may contain zero bytes, so it has to be read with the functions that
    // carry a length. A library that lacks them cannot resolve a name.
    if (library.get_values_len == nullptr || library.value_free_len == nullptr)
        return false;
    FString_G value, filter, base;
    value.SetCStr(account);
    // The account becomes part of the filter text. Without escaping, a name containing "*" or a
    // parenthesis would change what the filter selects.
    EscapeLdapFilterValue(value);
    filter.Format("(sAMAccountName=%s)", value.CStr());
    base.AssignFString(settings.base);
    char attribute[] = "objectSid";
    char* attributes[] = {attribute, nullptr};
    LdapMessage* result = nullptr;
    connection.Search(base.CStr(), settings.scope, filter.CStr(), attributes, 0, kSidSearchSizeLimit, &result);
    // The outcome is judged by the result alone. Once it is not null, each path below has to reach
    // msgfree.
    if (result == nullptr)
        return false;
    bool found = false;
    LdapHandle* handle = connection.GetHandle();
    if (library.count_entries(handle, result) == 1) {
        LdapMessage* entry = library.first_entry(handle, result);
        LdapBerval** values = entry != nullptr ? library.get_values_len(handle, entry, attribute) : nullptr;
        // The value array is released even when its first element is null; only the formatting
        // depends on that element.
        if (values != nullptr) {
            if (values[0] != nullptr)
                found = FormatSidText(reinterpret_cast<const u8*>(values[0]->value),
                                      static_cast<u32>(values[0]->length), sid);
            library.value_free_len(values);
        }
    }
    library.msgfree(result);
    return found;
}

}  // namespace

void LDAP::SetNotReady(const char* reason) {
    FMutexHold hold(m_lock);
    // m_settings keeps its old content; the cleared flag is what stops Authenticate from using it.
    m_ready = false;
    m_pendingError.SetCStr(reason);
}

bool LDAP::IsReady() {
    FMutexHold hold(m_lock);
    return m_ready;
}

void LDAP::Reload() {
    // The reference is held until Apply returns, because Apply reads strings out of the tree. What
    // it keeps, it copies.
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    Apply(snapshot);
    ConfigSnapshot::ReleaseRef(snapshot);
}

void LDAP::Apply(CCfgTree* configuration) {
    CCfgTree* section = configuration != nullptr ? configuration->GetSubTree("access/networks/ldap") : nullptr;
    // From here each failure ends in SetNotReady, so a bad reload also stops logins that worked
    // with the previous settings.
    if (section == nullptr) {
        SetNotReady("Config-section ACCESS/NETWORKS/LDAP does not exist");
        return;
    }
    const char* url = section->GetString("authldapurl", "");
    const char* bindDn = section->GetString("authldapbinddn", "");
    const char* bindPassword = section->GetString("authldapbindpassword", "");
    const char* caFile = section->GetString("authldapcafile", "");
    if (url == nullptr || url[0] == '\0' || bindDn == nullptr || bindDn[0] == '\0') {
        SetNotReady("URL and BINDDN are required parameters");
        return;
    }
    LdapLibrary& library = LdapLibrary::Shared();
    if (!library.IsLoaded() && !library.Load()) {
        SetNotReady("Loading LDAP-Libraries failed");
        return;
    }
    // Parsing goes into a local object: a URL that does not parse leaves m_settings alone, and the
    // lock is needed only for the copy.
    LdapUrl parsed;
    if (!parsed.Parse(url)) {
        SetNotReady("Erroring parsing URL");
        return;
    }
    parsed.bindDn.SetCStr(bindDn);
    parsed.bindPassword.SetCStr(bindPassword != nullptr ? bindPassword : "");
    parsed.caFile.SetCStr(caFile != nullptr ? caFile : "");
    FMutexHold hold(m_lock);
    m_settings.CopyFrom(parsed);
    // A reason left by an earlier failed Apply no longer holds and must not be logged later.
    m_pendingError.Empty();
    m_ready = true;
}

bool LDAP::Authenticate(Credentials& credentials, Result& result) {
    // LDAP servers may answer a bind that has a name but no password with success, as an
    // unauthenticated bind. An empty password therefore has to be refused before the directory is
    // asked.
    if (credentials.password.IsEmpty())
        return false;
    // Each authentication works on its own copy: a reload may replace the
    // settings meanwhile.
    LdapUrl settings;
    {
        FMutexHold hold(m_lock);
        if (!m_ready) {
            // The reason is logged by the first login after a failed Apply and then cleared, so
            // repeated attempts do not fill the log. Both steps happen under the lock.
            if (!m_pendingError.IsEmpty()) {
                g_zvlogGlobal.Print(LOGT_ALERT, "LDAP-Authentication: %s", m_pendingError.CStr());
                m_pendingError.Empty();
            }
            return false;
        }
        settings.CopyFrom(m_settings);
    }
    FString_G user, password, dn;
    user.AssignFString(credentials.user);
    password.AssignFString(credentials.password);
    const int rc = settings.Authenticate(user.CStr(), password.CStr(), &dn, &result.values);
    if (rc != 0) {
        result.status = kFailed;
        // A wrong password and an unknown user are the clients' business.
        if (rc != kLdapWrongPassword && rc != kLdapNoSingleEntry)
            g_zvlogGlobal.Print(LOGT_WARN, "LDAP-Authentication failed, uiErr=%u, message \"%s\"",
                                static_cast<u32>(rc), LdapErrorText(LdapLibrary::Shared(), rc));
        return false;
    }
    result.status = 0;
    // The login already counts as successful here. Translation problems do not change the return
    // value; they only remove names.
    if (credentials.useSid)
        ResolveSids(settings, credentials, result.values);
    return true;
}

void LDAP::ResolveSids(const LdapUrl& settings, Credentials& credentials, CMyStringListT& values) {
    // This connection uses the library given to the constructor, because LookUpSid needs its
    // binary-value functions. The password check above does not go through it.
    LdapConnection connection(m_sidLibrary);
    FString_G host, scheme, bindDn, bindPassword, caFile;
    host.AssignFString(settings.host);
    scheme.AssignFString(settings.scheme);
    bindDn.AssignFString(settings.bindDn);
    bindPassword.AssignFString(settings.bindPassword);
    caFile.AssignFString(settings.caFile);
    connection.SetCaFile(caFile.CStr());
    const bool bound = connection.Connect(host.CStr(), settings.defaultPort, scheme.CStr()) == 0 &&
                       connection.Bind(bindDn.CStr(), bindPassword.CStr(), false) == 0;
    if (bound) {
        FString_G user, sid;
        user.AssignFString(credentials.user);
        if (LookUpSid(connection, settings, user.CStr(), sid))
            credentials.user.AssignFString(sid);
        else
            credentials.user.Empty();
    }
    for (CMyStringListT::Node* node = values.head; node != nullptr;) {
        // The successor is fetched first, since the current node may be gone after ReplaceAt or
        // RemoveAt. Values without a SID are dropped, and without a bound connection that is all
        // of them.
        CMyStringListT::Node* next = node->next;
        FString_G sid;
        if (bound && LookUpSid(connection, settings, node->Text(), sid)) {
            values.ReplaceAt(&node, sid.CStr());
        } else {
            values.RemoveAt(node);
        }
        node = next;
    }
    connection.Close();
}

}  // namespace FAuthentication
