#pragma once
// The authenticator that checks a user name and password against a
// directory server: it finds the user's entry under a service account, binds
// as that entry with the password, and returns the values of a second
// attribute of the entry (typically the user's groups). With the
// credentials' useSid flag the user name and the groups are then replaced
// by their Windows security identifiers.
//
// Settings come from the configuration section "access/networks/ldap":
// "authldapurl", "authldapbinddn", "authldapbindpassword" and
// "authldapcafile" (CA certificates for "ldaps" servers; empty: the
// system's trust store).

#include "access/auth/Authenticator.h"
#include "core/strings/FString.h"
#include "core/sync/FMutex.h"
#include "net/ldap/LdapUrl.h"

class CCfgTree;
class LdapLibrary;

namespace FAuthentication {

class LDAP : public Authenticator {
public:
    // Status of a failed check.
    static constexpr u32 kFailed = 3;

    // sidLibrary: the binding used to read objectSID values (loaded at
    // start-up with its binary-value functions); it must outlive this.
    explicit LDAP(LdapLibrary& sidLibrary) : m_sidLibrary(sidLibrary) {}

    // Reads the section of the current configuration; see Apply.
    void Reload() override;
    // Reads the settings from the configuration tree (null: no
    // configuration). Not ready, with the reason kept for the next
    // authentication, when the section or a required key is missing, the
    // library does not load or the URL does not parse.
    void Apply(CCfgTree* configuration);
    // False for an empty password (nothing is sent) or when not ready;
    // otherwise status 0 and true on success, with the values (or SIDs) in
    // result.values; status kFailed and false when the directory refused.
    bool Authenticate(Credentials& credentials, Result& result) override;

    bool IsReady();

private:
    void SetNotReady(const char* reason);
    // Replaces credentials.user and values by their SIDs (see the source).
    void ResolveSids(const LdapUrl& settings, Credentials& credentials, CMyStringListT& values);

    LdapLibrary& m_sidLibrary;
    FMutex m_lock;  // the fields below
    bool m_ready = false;
    LdapUrl m_settings;
    FString_G m_pendingError;
};

}  // namespace FAuthentication
