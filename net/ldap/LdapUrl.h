#pragma once
// An LDAP URL of the configuration (RFC 2255 syntax with a few extensions):
// ldap[s|i]://[binddn[:password]@]host[:port]/base?attributes?scope?filter?extensions
// with the bind identity, a CA file for TLS, and the operations that search
// the directory with it. The URL text comes from the configuration; the
// user names and passwords given to Authenticate come from clients.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"

class LdapUrl {
public:
    LdapUrl() = default;
    LdapUrl(const LdapUrl&) = delete;
    LdapUrl& operator=(const LdapUrl&) = delete;

    // Replaces every field by those of other.
    void CopyFrom(const LdapUrl& other);
    // Back to the state of a new record (port 389, scope -1, not valid).
    void Clear();

    // True when text is a valid LDAP URL; fills the fields.
    bool Parse(const char* text);
    // The search filter for value (escaped) with an optional prefix in front
    // of it: "(A=PV)", "(&filter(A=PV))" or "(&(filter)(A=PV))". False when
    // the URL names no attribute.
    bool BuildFilter(FString& out, const char* value, const char* prefix) const;
    // Finds the user's entry under the service account's bind and binds as
    // it with password, on a fresh connection of the shared library. 0 on
    // success, with the entry's DN in *dn and the values of the second
    // attribute (a DN value reduced to its first component's value) in
    // *values (both may be null; on failure both end empty).
    // kLdapNoSingleEntry when not exactly one
    // entry matched, 7 for an empty password (nothing bound),
    // kLdapWrongPassword when the user's bind was refused, else the code of
    // the step that failed.
    int Authenticate(const char* user, const char* password, FString* dn, CMyStringListT* values) const;

    bool valid = false;
    FString_G scheme;           // "ldap", "ldaps" or "ldapi"
    int defaultPort = 389;      // 636 for "ldaps"
    FString_G base;
    CMyStringListT attributes;  // [0] compared with the user name, [1] read back
    int scope = -1;             // 0 base, 1 one level, 2 subtree
    FString_G filter;
    CMyStringListT extensions;
    int criticalExtensions = 0;
    FString_G bindDn;
    FString_G bindPassword;
    FString_G host;             // host[:port] as written (IPv6 literals in brackets)
    FString_G caFile;           // CA certificates for "ldaps"; empty: system default
};
