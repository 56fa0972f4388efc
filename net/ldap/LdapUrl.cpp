/*
 * Parses LDAP URLs from the configuration, builds search filters from them and uses them to check
 * a user's password. Parse fills the fields that BuildFilter and Authenticate later read; both
 * depend on the attribute list, whose first name is matched against the user. Authenticate
 * searches with the URL's own bind identity, then binds again on the same connection as the entry
 * it found. Each call makes its own connection, but the library object behind it is shared by the
 * process.
 */
#include "net/ldap/LdapUrl.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "core/text/UrlEncoding.h"
#include "net/ldap/LdapCodes.h"
#include "net/ldap/LdapConnection.h"
#include "net/ldap/LdapText.h"

namespace {

constexpr int kSearchSizeLimit = 2000;
constexpr u32 kMaxSearchAttributes = 63;
constexpr int kInappropriateAuth = 7;
const char kAnyObject[] = "(objectClass=*)";

// The two lists must be different ones: the target is emptied before the source is read.
void CopyList(CMyStringListT& to, const CMyStringListT& from) {
    to.RemoveAll();
    for (const CMyStringListT::Node* n = from.head; n != nullptr; n = n->next)
        to.AddTail(n->Text());
}

// Adds the comma-separated items of text[0, length) to list.
void AddCommaList(CMyStringListT& list, const char* text, size_t length) {
    const char* end = text + length;
    while (text < end) {
        const char* comma = static_cast<const char*>(memchr(text, ',', static_cast<size_t>(end - text)));
        const char* stop = comma != nullptr ? comma : end;
        // Empty items are dropped, so "uid,,mail," adds uid and mail.
        if (stop > text)
            list.AddTail(text, static_cast<u64>(stop - text));
        text = comma != nullptr ? comma + 1 : end;
    }
}

// Letters, digits, '-', '.' and ';' (an attribute type or OID with options).
bool IsAttributeDescription(const char* name) {
    // The cast is needed because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    for (const char* p = name; *p != '\0'; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.' && *p != ';')
            return false;
    return true;
}

bool ParseScope(const char* word, size_t length, int& scope) {
    struct Word {
        const char* text;
        int scope;
    };
    static const Word kWords[] = {{"base", 0}, {"one", 1}, {"onetree", 1}, {"sub", 2}, {"subtree", 2}};
    // An omitted scope means the whole subtree. This also returns before word is read, so it may
    // be null when length is 0.
    if (length == 0) {
        scope = 2;
        return true;
    }
    for (const Word& w : kWords) {
        // The word is not terminated at its end; the rest of the URL follows it. Comparing the
        // length first keeps a shortened word such as "su" from matching "sub".
        if (strlen(w.text) == length && strncasecmp(word, w.text, length) == 0) {
            scope = w.scope;
            return true;
        }
    }
    return false;
}

void SetDefaults(LdapUrl& url) {
    url.attributes.RemoveAll();
    url.attributes.AddTail("uid");
    url.scope = 2;
    url.filter.SetCStr(kAnyObject);
}

}  // namespace

void LdapUrl::Clear() {
    valid = false;
    scheme.Empty();
    defaultPort = 389;
    base.Empty();
    attributes.RemoveAll();
    scope = -1;
    filter.Empty();
    extensions.RemoveAll();
    criticalExtensions = 0;
    bindDn.Empty();
    bindPassword.Empty();
    host.Empty();
    caFile.Empty();
}

void LdapUrl::CopyFrom(const LdapUrl& other) {
    valid = other.valid;
    scheme.AssignFString(other.scheme);
    defaultPort = other.defaultPort;
    base.AssignFString(other.base);
    CopyList(attributes, other.attributes);
    scope = other.scope;
    filter.AssignFString(other.filter);
    CopyList(extensions, other.extensions);
    criticalExtensions = other.criticalExtensions;
    bindDn.AssignFString(other.bindDn);
    bindPassword.AssignFString(other.bindPassword);
    host.AssignFString(other.host);
    caFile.AssignFString(other.caFile);
}

// Works through the text from left to right and writes fields as it goes. After a failure some of
// them may already hold new values, so valid must be tested before the others are used. caFile is
// not part of the URL and stays as it was.
bool LdapUrl::Parse(const char* input) {
    valid = false;
    defaultPort = 389;
    if (input == nullptr || input[0] == '\0')
        return false;
    FString_G text;
    text.SetCStr(input);
    // The URL may be wrapped in angle brackets and may start with "URL:". Both are removed here,
    // along with anything after the closing bracket; a missing closing bracket makes the URL
    // invalid.
    if (text.Data()[0] == '<') {
        const u32 close = text.FindChar(1, '>');
        if (close == ~0u || close >= text.Length())
            return false;
        text = FString::SubString(text, 1, close - 1);
    }
    if (text.Length() >= 4 && strncasecmp(text.CStr(), "URL:", 4) == 0)
        text.CutLeft(4);
    text.UrlDecode();

    const char* p = text.CStr();
    struct Scheme {
        const char* prefix;
        const char* name;
        int port;
    };
    // The prefixes include "://", so at most one can match and their order does not matter. The
    // name stored is the lower-case one, however the URL spells it.
    static const Scheme kSchemes[] = {{"ldap://", "ldap", 389}, {"ldaps://", "ldaps", 636}, {"ldapi://", "ldapi", 389}};
    const Scheme* found = nullptr;
    for (const Scheme& s : kSchemes)
        if (strncasecmp(p, s.prefix, strlen(s.prefix)) == 0)
            found = &s;
    if (found == nullptr)
        return false;
    scheme.SetCStr(found->name);
    defaultPort = found->port;
    p += strlen(found->prefix);

    // The address part runs to the first "/" or "?".
    const size_t addressLength = strcspn(p, "/?");
    FString_G address;
    address.Assign(p, static_cast<u32>(addressLength));
    const char* rest = p + addressLength;
    // Stays null when the URL ends after the address, which gives an empty base and the defaults
    // below.
    const char* remainder = nullptr;
    if (*rest == '?' && rest[1] == '?')
        remainder = rest + 2;
    else if (*rest != '\0')
        remainder = rest + 1;

    const char* a = address.CStr();
    // The last "@" ends the credentials and the first ":" before it ends the name, so a password
    // may contain both characters. "cn=svc:p@ss@host:389" gives the name cn=svc, the password p@ss
    // and the host host:389.
    const char* at = strrchr(a, '@');
    if (at != nullptr) {
        const char* colon = static_cast<const char*>(memchr(a, ':', static_cast<size_t>(at - a)));
        bindDn.Assign(a, static_cast<u32>((colon != nullptr ? colon : at) - a));
        if (colon != nullptr)
            bindPassword.Assign(colon + 1, static_cast<u32>(at - colon - 1));
        else
            bindPassword.Empty();
        a = at + 1;
    }
    host.SetCStr(a);

    extensions.RemoveAll();
    criticalExtensions = 0;
    // Without a further "?" the whole remainder is the base, and attribute, scope and filter take
    // their defaults.
    if (remainder == nullptr || strchr(remainder, '?') == nullptr) {
        base.SetCStr(remainder != nullptr ? remainder : "");
        SetDefaults(*this);
        valid = true;
        return true;
    }
    // base ? attributes ? scope ? filter ? extensions
    const char* parts[5] = {};
    size_t lengths[5] = {};
    u32 count = 0;
    const char* q = remainder;
    for (;;) {
        const char* mark = strchr(q, '?');
        // Five parts have four separators between them. One more would start a sixth part and run
        // past the arrays, so the URL is rejected.
        if (count == 4 && mark != nullptr)
            return false;
        parts[count] = q;
        lengths[count] = mark != nullptr ? static_cast<size_t>(mark - q) : strlen(q);
        ++count;
        if (mark == nullptr)
            break;
        q = mark + 1;
    }
    base.Assign(parts[0], static_cast<u32>(lengths[0]));
    attributes.RemoveAll();
    if (lengths[1] != 0)
        AddCommaList(attributes, parts[1], lengths[1]);
    // Attribute descriptions are names or OIDs with options: the first one
    // goes into the search filter as it is, so nothing else may pass.
    for (const CMyStringListT::Node* n = attributes.head; n != nullptr; n = n->next)
        if (!IsAttributeDescription(n->Text()))
            return false;
    // Keeps the list from being empty after a successful parse, which BuildFilter and Authenticate
    // need.
    if (attributes.count == 0)
        attributes.AddTail("uid");
    // The remainder held at least one "?", so parts 0 and 1 are set by now; the later ones exist
    // only as far as count says.
    if (!ParseScope(parts[2], count > 2 ? lengths[2] : 0, scope))
        return false;
    if (count > 3 && lengths[3] != 0)
        filter.Assign(parts[3], static_cast<u32>(lengths[3]));
    else
        filter.SetCStr(kAnyObject);
    if (count > 4) {
        AddCommaList(extensions, parts[4], lengths[4]);
        // A leading "!" marks an extension as critical.
        for (const CMyStringListT::Node* n = extensions.head; n != nullptr; n = n->next)
            if (n->Text()[0] == '!')
                ++criticalExtensions;
    }
    valid = true;
    return true;
}

// Only value is escaped. The prefix, the attribute name and the URL's filter go in as they are, so
// they must not come from a client.
bool LdapUrl::BuildFilter(FString& out, const char* value, const char* prefix) const {
    if (attributes.head == nullptr)
        return false;
    FString_G escaped;
    escaped.SetCStr(value != nullptr ? value : "");
    EscapeLdapFilterValue(escaped);
    const char* a = attributes.head->Text();
    const char* pre = prefix != nullptr ? prefix : "";
    FString_G own;
    own.AssignFString(filter);
    const char* f = own.CStr();
    const size_t length = strlen(f);
    // The match-anything filter would add nothing, so it is left out. With attribute uid and value
    // "jo*" the result is (uid=jo\2a); with the filter ou=a it is (&(ou=a)(uid=jo\2a)).
    if (length == 0 || strcasecmp(f, kAnyObject) == 0)
        out.Format("(%s=%s%s)", a, pre, escaped.CStr());
    else if (f[0] == '(' && f[length - 1] == ')')
        out.Format("(&%s(%s=%s%s))", f, a, pre, escaped.CStr());
    else
        out.Format("(&(%s)(%s=%s%s))", f, a, pre, escaped.CStr());
    return true;
}

namespace {

// The URL's attributes as the library's zero-ended array (at most 63).
struct AttributeArray {
    // The array holds pointers to the list's texts, so the list must outlive it and stay
    // unchanged. Names beyond the 63rd are left out, which keeps the last slot for the terminating
    // null.
    explicit AttributeArray(const CMyStringListT& list) {
        u32 n = 0;
        for (const CMyStringListT::Node* node = list.head; node != nullptr && n < kMaxSearchAttributes; node = node->next)
            names[n++] = const_cast<char*>(node->Text());
        names[n] = nullptr;
    }
    char* names[kMaxSearchAttributes + 1];
};

}  // namespace

// Runs in two stages: the service account finds the entry, then the user's password is tried
// against that entry's DN. The values are collected between the stages, before the password is
// proven, and are therefore removed again on failure.
int LdapUrl::Authenticate(const char* user, const char* password, FString* dn, CMyStringListT* values) const {
    if (dn != nullptr)
        dn->Empty();
    if (values != nullptr)
        values->RemoveAll();
    FString_G searchFilter;
    if (!BuildFilter(searchFilter, user, nullptr))
        return kLdapNoSingleEntry;
    FString_G ownHost, ownScheme, ownBase, ownBindDn, ownBindPassword;
    ownHost.AssignFString(host);
    ownScheme.AssignFString(scheme);
    ownBase.AssignFString(base);
    ownBindDn.AssignFString(bindDn);
    ownBindPassword.AssignFString(bindPassword);
    AttributeArray attributeArray(attributes);
    const char* second = attributes.head != nullptr && attributes.head->next != nullptr ? attributes.head->next->Text() : nullptr;

    LdapLibrary& library = LdapLibrary::Shared();
    LdapConnection connection(library);
    FString_G ownCa;
    ownCa.AssignFString(caFile);
    connection.SetCaFile(ownCa.CStr());
    LdapMessage* result = nullptr;
    for (int pass = 0;; ++pass) {
        int rc = connection.Connect(ownHost.CStr(), defaultPort, ownScheme.CStr());
        if (rc == 0)
            rc = connection.Bind(ownBindDn.CStr(), ownBindPassword.CStr(), false);
        if (rc != 0)
            return rc;
        rc = connection.Search(ownBase.CStr(), scope, searchFilter.CStr(), attributeArray.names, 0, kSearchSizeLimit,
                               &result);
        // A lost server gets one more attempt on a new connection, with connect, bind and search
        // all repeated; the second loss is returned.
        if (rc == kLdapServerDown && pass == 0) {
            if (result != nullptr)
                library.msgfree(result);
            result = nullptr;
            connection.Close();
            continue;
        }
        // A referral is not followed: the login fails on it at once.
        if (rc == kLdapReferral) {
            if (result != nullptr)
                library.msgfree(result);
            return kLdapReferralRefused;
        }
        if (result == nullptr)
            return rc != 0 ? rc : 1;
        break;
    }
    // With several matches the password would be tried against an arbitrary one of them, so
    // anything but a single entry ends the login.
    if (library.count_entries(connection.GetHandle(), result) != 1) {
        library.msgfree(result);
        return kLdapNoSingleEntry;
    }
    LdapMessage* entry = library.first_entry(connection.GetHandle(), result);
    FString_G entryDn;
    int rc = entry != nullptr ? library.GetDn(connection.GetHandle(), entry, entryDn) : 1;
    // This has to happen before msgfree, because entry belongs to result.
    if (rc == 0 && second != nullptr && values != nullptr) {
        char** raw = library.get_values(connection.GetHandle(), entry, second);
        FString_G value;
        // A null array means the entry lacks the attribute, which is no error: the list just stays
        // empty. A value such as "cn=admins,ou=groups,dc=x" is added as "admins".
        for (char** v = raw; v != nullptr && *v != nullptr; ++v) {
            FirstDnValue(*v, value);
            value.Utf8ToLatin1();
            values->AddTail(value.CStr());
        }
        if (raw != nullptr)
            library.value_free(raw);
    }
    library.msgfree(result);
    // LDAP servers may accept a simple bind with a DN and an empty password as an unauthenticated
    // one. That would look like a successful login, so it is refused without asking the server.
    if (rc == 0 && (password == nullptr || password[0] == '\0'))
        rc = kInappropriateAuth;
    if (rc == 0) {
        rc = connection.Bind(entryDn.CStr(), password, true);
        // Translated here only, so callers can tell a wrong user password from a refused service
        // account, whose bind above returns the plain code.
        if (rc == kLdapInvalidCredentials)
            rc = kLdapWrongPassword;
    }
    if (rc != 0) {
        // The values of a user who did not prove who he is are nobody's.
        if (values != nullptr)
            values->RemoveAll();
        return rc;
    }
    if (dn != nullptr) {
        // Converted only now because the bind needs the DN in the form the directory gave.
        entryDn.Utf8ToLatin1();
        dn->AssignFString(entryDn);
    }
    return 0;
}
