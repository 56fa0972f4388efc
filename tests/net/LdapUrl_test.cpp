// LDAP URLs, search filters and distinguished names: parsing and building
// without a server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "net/ldap/LdapLibrary.h"
#include "net/ldap/LdapText.h"
#include "net/ldap/LdapUrl.h"
#include "support/ListText.h"

namespace {

TEST(LdapUrlTest, ParsesTheFormsOfTheConfiguration) {
    struct Case {
        const char* text;
        const char* scheme;
        int port;
        const char* host;
        const char* base;
        std::vector<std::string> attributes;
        int scope;
        const char* filter;
    };
    const Case cases[] = {
        {"ldaps://dc.example.com", "ldaps", 636, "dc.example.com", "", {"uid"}, 2, "(objectClass=*)"},
        {"ldap://host/ou=People,dc=example,dc=com?sAMAccountName,memberOf?sub?(objectClass=person)", "ldap", 389,
         "host", "ou=People,dc=example,dc=com", {"sAMAccountName", "memberOf"}, 2, "(objectClass=person)"},
        {"LDAP://Host:3890/dc=x?cn?one", "ldap", 389, "Host:3890", "dc=x", {"cn"}, 1, "(objectClass=*)"},
        {"ldap://h/dc=x?cn?base?", "ldap", 389, "h", "dc=x", {"cn"}, 0, "(objectClass=*)"},
        {"ldap://h/dc=x?cn?onetree?uid=a", "ldap", 389, "h", "dc=x", {"cn"}, 1, "uid=a"},
        {"ldap://h/dc=x?cn?SUBTREE", "ldap", 389, "h", "dc=x", {"cn"}, 2, "(objectClass=*)"},
        {"<URL:ldap://h/dc=a%20b?cn>", "ldap", 389, "h", "dc=a b", {"cn"}, 2, "(objectClass=*)"},
        {"ldapi://h/dc=x?cn", "ldapi", 389, "h", "dc=x", {"cn"}, 2, "(objectClass=*)"},
        {"ldap://h/dc=x", "ldap", 389, "h", "dc=x", {"uid"}, 2, "(objectClass=*)"},
        // An empty attribute list keeps the scope and filter that are given.
        {"ldap://h/dc=x??one?(ou=a)", "ldap", 389, "h", "dc=x", {"uid"}, 1, "(ou=a)"},
        {"ldap://[::1]:389/dc=x", "ldap", 389, "[::1]:389", "dc=x", {"uid"}, 2, "(objectClass=*)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LdapUrl url;
        ASSERT_TRUE(url.Parse(c.text));
        EXPECT_TRUE(url.valid);
        EXPECT_EQ(FStringText(url.scheme), c.scheme);
        EXPECT_EQ(url.defaultPort, c.port);
        EXPECT_EQ(FStringText(url.host), c.host);
        EXPECT_EQ(FStringText(url.base), c.base);
        EXPECT_EQ(ListItems(url.attributes), c.attributes);
        EXPECT_EQ(url.scope, c.scope);
        EXPECT_EQ(FStringText(url.filter), c.filter);
    }
}

TEST(LdapUrlTest, BindIdentityAndExtensions) {
    LdapUrl url;
    ASSERT_TRUE(url.Parse("ldap://cn=svc,dc=x:pa%3Ass@dir.example:389/dc=x?uid?sub?(o=1)?!e1,e2,!e3"));
    EXPECT_EQ(FStringText(url.bindDn), "cn=svc,dc=x");
    EXPECT_EQ(FStringText(url.bindPassword), "pa:ss");
    EXPECT_EQ(FStringText(url.host), "dir.example:389");
    EXPECT_EQ(ListItems(url.extensions), (std::vector<std::string>{"!e1", "e2", "!e3"}));
    EXPECT_EQ(url.criticalExtensions, 2);
}

TEST(LdapUrlTest, RefusesWhatIsNoLdapUrl) {
    const char* const bad[] = {
        "", "http://host/", "ldap:/host", "<ldap://host", "ldap://h/dc=x?uid?children",
        "ldap://h/dc=x?uid?sub?(o=1)?ext?more",
        // Attribute names with filter characters would unbalance the search
        // filter (the first found by the LDAP URL fuzz target).
        "ldap://[:berOlspi?eubtf?su2))", "ldap://h/dc=x?cn)(uid?sub", "ldap://h/dc=x?c*n",
    };
    for (const char* text : bad) {
        LdapUrl url;
        EXPECT_FALSE(url.Parse(text)) << text;
        EXPECT_FALSE(url.valid) << text;
    }
}

TEST(LdapUrlTest, BuildsEscapedFilters) {
    struct Case {
        const char* url;
        const char* value;
        const char* prefix;
        const char* filter;
    };
    const Case cases[] = {
        {"ldap://h/dc=x?sAMAccountName,memberOf?sub?(objectClass=person)", "jdoe", nullptr,
         "(&(objectClass=person)(sAMAccountName=jdoe))"},
        {"ldap://h/dc=x?uid", "jdoe", nullptr, "(uid=jdoe)"},
        {"ldap://h/dc=x?uid?sub?(OBJECTCLASS=*)", "jdoe", nullptr, "(uid=jdoe)"},
        {"ldap://h/dc=x?uid?sub?objectClass=person", "jdoe", nullptr, "(&(objectClass=person)(uid=jdoe))"},
        {"ldap://h/dc=x?proxyAddresses", "jdoe@example.com", "SMTP:", "(proxyAddresses=SMTP:jdoe@example.com)"},
        // A user name cannot change the filter's structure.
        {"ldap://h/dc=x?uid", "a*)(uid=*", nullptr, "(uid=a\\2a\\29\\28uid=\\2a)"},
        {"ldap://h/dc=x?uid", "back\\slash", nullptr, "(uid=back\\5cslash)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        LdapUrl url;
        ASSERT_TRUE(url.Parse(c.url));
        FString_G filter;
        ASSERT_TRUE(url.BuildFilter(filter, c.value, c.prefix));
        EXPECT_EQ(FStringText(filter), c.filter);
    }
    LdapUrl none;
    FString_G filter;
    EXPECT_FALSE(none.BuildFilter(filter, "x", nullptr));
}

TEST(LdapUrlTest, EscapesEveryFilterCharacterAsHex) {
    FString_G text;
    text.Assign("a*b(c)d\\e\0f", 11);
    EXPECT_TRUE(EscapeLdapFilterValue(text));
    EXPECT_EQ(FStringText(text), "a\\2ab\\28c\\29d\\5ce\\00f");
    text.SetCStr("plain name");
    EXPECT_FALSE(EscapeLdapFilterValue(text));
    EXPECT_EQ(FStringText(text), "plain name");
}

TEST(LdapUrlTest, SplitsDistinguishedNames) {
    CMyStringListT parts;
    EXPECT_EQ(SplitDnComponents("cn=admins, ou=Groups ,dc=example", true, parts), 0);
    EXPECT_EQ(ListItems(parts), (std::vector<std::string>{"example", "Groups", "admins"}));
    parts.RemoveAll();
    EXPECT_EQ(SplitDnComponents("cn=a\\,b,dc=x", false, parts), 0);
    EXPECT_EQ(ListItems(parts), (std::vector<std::string>{"dc=x", "cn=a\\,b"}));
    parts.RemoveAll();
    EXPECT_EQ(SplitDnComponents("Domain Users", true, parts), 1);
    EXPECT_EQ(parts.count, 0u);

    FString_G value;
    FirstDnValue("cn=admins,ou=Groups,dc=example,dc=com", value);
    EXPECT_EQ(FStringText(value), "admins");
    FirstDnValue("Domain Users", value);
    EXPECT_EQ(FStringText(value), "Domain Users");
}

TEST(LdapLibraryTest, LoadsByNameAndExplainsCodes) {
    LdapLibrary missing;
    const char* const names[] = {"libldap-does-not-exist.so.9", "/nonexistent/libldap-*.so*"};
    EXPECT_FALSE(missing.LoadFrom(names, 2, true));
    EXPECT_FALSE(missing.IsLoaded());
    EXPECT_STREQ(LdapErrorText(missing, 49), "ldapmodule not loaded");
    EXPECT_STREQ(LdapErrorText(missing, -9000001), "mailbox not found");

    LdapLibrary library;
    ASSERT_TRUE(library.Load(true)) << "libldap is a dependency (Debian libldap-2.5-0)";
    EXPECT_NE(library.get_values_len, nullptr);
    EXPECT_STREQ(LdapErrorText(library, 49), "Invalid credentials");
    EXPECT_STREQ(LdapErrorText(library, -9000005), "mailbox overquota");
    library.Unload();
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_EQ(library.init, nullptr);
}

}  // namespace
