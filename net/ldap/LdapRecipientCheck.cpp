// Whether a mail address exists in a directory: the SMTP relay's recipient
// check on the caller's persistent connection.

#include <strings.h>

#include "net/ldap/LdapCodes.h"
#include "net/ldap/LdapConnection.h"
#include "net/ldap/LdapUrl.h"

namespace {

constexpr int kSearchSizeLimit = 2000;

}  // namespace

// Searches with the URL's service bind for an entry whose first attribute equals the address, then
// compares the values of that entry again. Returns 0 when the address exists, 1 when the URL names
// no attribute, one of the two mailbox-not-found codes, or the code of the step that failed.
int LdapConnection::CheckRecipient(const LdapUrl& url, const char* mailAddress) {
    if (url.attributes.head == nullptr)
        return 1;
    const char* attribute = url.attributes.head->Text();
    FString_G wanted;
    if (strcasecmp(attribute, "proxyaddresses") == 0)
        wanted.Format("SMTP:%s", mailAddress);
    else
        wanted.SetCStr(mailAddress);
    FString_G searchFilter;
    url.BuildFilter(searchFilter, wanted.CStr(), nullptr);
    FString_G host, scheme, base, bindDn, bindPassword, caFile;
    host.AssignFString(url.host);
    scheme.AssignFString(url.scheme);
    base.AssignFString(url.base);
    bindDn.AssignFString(url.bindDn);
    bindPassword.AssignFString(url.bindPassword);
    caFile.AssignFString(url.caFile);
    if (m_state == kNotConnected)
        SetCaFile(caFile.CStr());
    char* attributeList[] = {const_cast<char*>(attribute), nullptr};

    LdapMessage* result = nullptr;
    int rc = 0;
    for (int pass = 0;; ++pass) {
        rc = Connect(host.CStr(), url.defaultPort, scheme.CStr());
        if (rc == 0)
            rc = Bind(bindDn.CStr(), bindPassword.CStr(), false);
        if (rc != 0)
            return rc;
        rc = Search(base.CStr(), url.scope, searchFilter.CStr(), attributeList, 0, kSearchSizeLimit, &result);
        // The server may have dropped a connection kept from an earlier check. The first such
        // failure closes it and repeats connect, bind and search; a second one is kept as the
        // result.
        if (rc == kLdapServerDown && pass == 0) {
            if (result != nullptr)
                m_library.msgfree(result);
            result = nullptr;
            Close();
            continue;
        }
        break;
    }
    if (result == nullptr)
        return rc != 0 ? rc : 1;
    // The first entry found decides.
    int answer = kLdapMailboxNotFound;
    LdapMessage* entry = m_library.count_entries(m_handle, result) > 0 ? m_library.first_entry(m_handle, result) : nullptr;
    if (entry != nullptr)
        answer = m_library.HasValue(m_handle, entry, attribute, wanted.CStr(), true) == 0 ? 0 : kLdapMailboxNotFound2;
    m_library.msgfree(result);
    return answer;
}
