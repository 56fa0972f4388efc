#include "net/ldap/LdapConnection.h"

#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include "core/strings/FString.h"

namespace {

// Domain scope (Active Directory): no referrals to other domains.
char kDomainScopeOid[] = "1.2.840.113556.1.4.1339";

}  // namespace

int LdapConnection::Connect(const char* host, int /*port*/, const char* scheme) {
    if (m_state != kNotConnected && m_handle != nullptr)
        return 0;
    if (!m_library.IsLoaded() && !m_library.Load())
        return 1;
    FString_G url;
    url.Format("%s://%s", scheme != nullptr ? scheme : "ldap", host != nullptr ? host : "");
    errno = 0;
    LdapHandle* handle = nullptr;
    const int rc = m_library.initialize(&handle, url.CStr());
    if (handle == nullptr)
        return rc != 0 ? rc : (errno != 0 ? errno : 1);
    // Certificates are checked: a server that cannot prove its name is refused.
    const int demand = kLdapTlsDemand;
    m_library.set_option(handle, kLdapOptTlsRequireCert, &demand);
    if (!m_caFile.IsEmpty())
        m_library.set_option(handle, kLdapOptTlsCaCertFile, m_caFile.CStr());
    // A TLS context of this handle's own, built from the options above. An
    // "ldaps" connection without it would fall back to the library's global
    // settings, so it is refused instead.
    const int newContext = 0;
    const int tlsRc = m_library.set_option(handle, kLdapOptTlsNewContext, &newContext);
    if (tlsRc != 0 && strcasecmp(scheme != nullptr ? scheme : "", "ldaps") == 0) {
        m_library.unbind_s(handle);
        return tlsRc;
    }
    const int version = 3;
    m_library.set_option(handle, kLdapOptProtocolVersion, &version);
    // LDAP_OPT_ON is a non-null pointer.
    m_library.set_option(handle, kLdapOptRestart, reinterpret_cast<const void*>(1));
    // A referral names another server, chosen by whoever answers: never
    // followed (LDAP_OPT_OFF is the null pointer). A referral answer is the
    // search's result code; a reference within results is no entry.
    const int referralsRc = m_library.set_option(handle, kLdapOptReferrals, nullptr);
    if (referralsRc != 0) {
        m_library.unbind_s(handle);
        return referralsRc;
    }
    m_handle = handle;
    m_state = kConnected;
    return 0;
}

int LdapConnection::Bind(const char* dn, const char* password, bool force) {
    if (m_state == kBound && !force)
        return 0;
    if (m_state == kNotConnected || m_handle == nullptr)
        return 1;
    const bool anonymous = dn == nullptr || dn[0] == '\0';
    int rc = 0;
    for (int pass = 0; pass < 2; ++pass) {
        rc = m_library.bind_s(m_handle, anonymous ? nullptr : dn, anonymous ? nullptr : password, kLdapAuthSimple);
        if (rc != kLdapServerDown)
            break;
        if (pass == 0)
            usleep(100 * 1000);
    }
    if (rc == 0)
        m_state = kBound;
    return rc;
}

int LdapConnection::Search(const char* base, int scope, const char* filter, char** attributes, int attributesOnly,
                           int sizeLimit, LdapMessage** result) {
    LdapControl domainScope{};
    domainScope.oid = kDomainScopeOid;
    domainScope.isCritical = 0;
    LdapControl* serverControls[] = {&domainScope, nullptr};
    return SearchRaw(base, scope, filter, attributes, attributesOnly, serverControls, nullptr, sizeLimit, result);
}

int LdapConnection::SearchRaw(const char* base, int scope, const char* filter, char** attributes,
                              int attributesOnly, LdapControl** serverControls, LdapControl** clientControls,
                              int sizeLimit, LdapMessage** result) {
    *result = nullptr;
    if (m_handle == nullptr)
        return 1;
    return m_library.search_ext_s(m_handle, base, scope, filter, attributes, attributesOnly, serverControls,
                                  clientControls, nullptr, sizeLimit, result);
}

int LdapConnection::CompareIfBound(const char* dn, const char* attribute, const char* value) {
    if (m_state != kBound || m_handle == nullptr)
        return 1;
    return m_library.compare_s(m_handle, dn, attribute, value);
}

void LdapConnection::Close() {
    if (m_handle != nullptr && m_library.IsLoaded())
        m_library.unbind_s(m_handle);
    m_handle = nullptr;
    m_state = kNotConnected;
}
