// Network rules: parse errors, address forms, netgroups, host names,
// authenticating actions and lock pages.

#include <netdb.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "AccessTestSupport.h"
#include "access/acl/NetworkNodes.h"
#include "access/auth/AccessAuthenticators.h"
#include "core/netbase/HostResolve.h"

namespace {

using acltest::Graph;
using acltest::Request;
using acltest::Session;

// The sets b and grp_staff deny every URL, and the others hold no URL rule. A verdict of 2 can
// therefore mean that such a set was chosen or that no rule matched, which is why tests that need
// the difference also compare the set name.
const char kSets[] = R"(
<PERMISSIONS>
	<a>
	</a>
	<b>
		<URLS>
			000 deny all
		</URLS>
	</b>
	<user_anna>
	</user_anna>
	<user_ben>
	</user_ben>
	<grp_admins>
	</grp_admins>
	<grp_staff>
		<URLS>
			000 deny all
		</URLS>
	</grp_staff>
	<anna@admins>
	</anna@admins>
</PERMISSIONS>
)";

// The extra text may bring a NETWORKS section of its own; the loader has to combine it with the
// one added here, as the netgroup tests rely on it.
std::string Networks(const std::string& rules, const std::string& extra = "") {
    return std::string(kSets) + extra + "<NETWORKS>\n" + rules + "</NETWORKS>\n";
}

// Three addresses for "multi.test", one for "single.test"; nothing else.
int FakeLookup(const char* name, hostent* entry, char* work, size_t, hostent** result, int* error) {
    static const unsigned char kAddrs[][4] = {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}};
    // The count also selects the addresses below: three for the first name, one for the second and
    // 0 for a failed lookup.
    int count = strcmp(name, "multi.test") == 0 ? 3 : strcmp(name, "single.test") == 0 ? 1 : 0;
    if (count == 0) {
        *result = nullptr;
        *error = HOST_NOT_FOUND;
        return -1;
    }
    // The caller's buffer holds the pointer list first and the address bytes after eight pointer
    // slots. Three addresses and the closing null need four slots, so list and data do not
    // overlap. Using this buffer keeps the result valid after the return.
    char** list = reinterpret_cast<char**>(work);
    char* data = work + 8 * sizeof(char*);
    for (int i = 0; i < count; ++i) {
        memcpy(data + 4 * i, kAddrs[count == 1 ? 2 : i], 4);
        list[i] = data + 4 * i;
    }
    // Readers of h_addr_list find its end by the null pointer.
    list[count] = nullptr;
    memset(entry, 0, sizeof *entry);
    entry->h_addrtype = AF_INET;
    entry->h_length = 4;
    entry->h_addr_list = list;
    *result = entry;
    return 0;
}

// The host lookup and the authenticator hooks are global, so the fixture swaps them for the length
// of one test and puts them back, even after a failed assertion.
class NetworkRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        acltest::PublishTestTables();
        previous = SetHostLookup(&FakeLookup);
    }
    void TearDown() override {
        SetHostLookup(previous);
        // Tests install their own hooks here; a default object clears them, so that a later test
        // does not log in through a leftover function.
        g_accessAuthenticators = AccessAuthenticators();
    }
    HostLookupFn previous = nullptr;
};

// Sends one request through the graph installed last, which is why callers must call Install
// first. An empty user and password stand for a client without credentials.
i32 Verdict(const char* client, const char* user = "", const char* password = "", std::string* set = nullptr) {
    Request q;
    q.client = client;
    q.user = user;
    q.password = password;
    Session s(q);
    const i32 v = s.Run();
    if (set != nullptr)
        *set = s.PermissionSetName();
    return v;
}

TEST_F(NetworkRulesTest, ParseErrorsFailTheLoad) {
    struct Case {
        const char* rules;
        const char* extra;
        const char* error;
    };
    const Case cases[] = {
        {"000 10.0.0.0/8 permit\n", "", "unknown command 'permit'"},
        {"000 10.0.0.0/8 allow grant a\n", "", "unknown authorization type 'grant'"},
        {"000 10.0.0.0/8 allow auth kerberos u_%u\n", "", "unknown authentication type 'kerberos'"},
        {"000 10.0.0.0/8 allow set\n", "", "Missing command or parameters"},
        {"000 10.0.0.0/8\n", "", "Missing command or parameters"},
        {"000 10.0.0.0/8 allow set nosuch\n", "", "Permission-Set 'nosuch' does not exist"},
        {"000 10.0.0.0/8 allow set a bogus\n", "", "unknown parameter type 'bogus'"},
        {"000 10.0.0.256 deny\n", "", "Invalid IP specified: '10.0.0.256'"},
        {"000 10.0.0/8 deny\n", "", "Invalid IP specified: '10.0.0'"},
        {"000 10.0.0.0/255.0.x.0 deny\n", "", "Invalid IP specified: '10.0.0.0'"},
        {"000 nowhere.test deny\n", "", "Couldn't resolve DNS-name 'nowhere.test'."},
        {"004 fd88::/16 allow set a\n", "", "IPv6 network 'fd88::/16' not supported: network rules match IPv4 clients only."},
        {"004 2001:db8::1 deny\n", "", "IPv6 network '2001:db8::1' not supported: network rules match IPv4 clients only."},
        {"004 ::ffff:10.0.0.1/104|10.0.0.1 deny\n", "", "IPv6 network '::ffff:10.0.0.1/104' not supported: network rules match IPv4 clients only."},
        {"000 !missing deny\n", "", "Netgroup-List 'missing' does not exist"},
        {"000 10.0.0.0/8 allow auth proxy user_%u%U\n", "", "PermissionSet-Mask 'user_%u%u' uses wildcard 'u' multiple times"},
        {"000 10.0.0.0/8 allow auth proxy user_%x\n", "", "PermissionSet-Mask 'user_%x' contains invalid wildcard 'x'"},
        {"000 10.0.0.0/8 allow auth proxy user_anna\n", "", "PermissionSet-Mask 'user_anna' contains no wildcard"},
        {"000 10.0.0.0/8 allow auth proxy nobody_%u\n", "",
         "PermissionSet-Mask 'nobody_%u' doesn't match any permission-sets"},
        {"000 10.0.0.0/8 allow auth ldap grp_%g group_priority nolist\n", "",
         "GroupPriority-list 'nolist' does not exist"},
        {"000 10.0.0.0/8 allow auth datacollector a form1\n", "<LOCKPAGE>\n<DATACOLLECTOR>\n<FORMS>\n<form1>\n</form1>\n</FORMS>\n</DATACOLLECTOR>\n</LOCKPAGE>\n",
         "No redirect URL provided"},
        {"000 10.0.0.0/8 allow auth datacollector a nosuch redirecturl x.test\n", "",
         "DataCollector Form 'nosuch' does not exist"},
        {"000 !loop deny\n", "<NETWORKS>\n<GROUPS>\n<loop>\n000 !loop\n</loop>\n</GROUPS>\n</NETWORKS>\n",
         "Netgroup-List 'loop' contains itself"},
    };
    // The count covers the whole process, so it is compared with its value before the first load
    // and not with 0.
    const i32 baseline = FAccessControl::ACLobject::GetLiveCount();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].rules);
        Graph g(Networks(cases[i].rules, cases[i].extra));
        EXPECT_FALSE(g.ok);
        // The reason, then where the rule was written.
        EXPECT_EQ(std::string(g.error).substr(0, std::string(g.error).find(" (specified via option")), cases[i].error);
        // Nothing of the partly built graph survives.
        EXPECT_EQ(FAccessControl::ACLobject::GetLiveCount(), baseline);
    }
}

TEST_F(NetworkRulesTest, AddressFormsAndImplicitDeny) {
    struct Case {
        const char* rule;
        const char* client;
        i32 verdict;
    };
    const Case cases[] = {
        {"000 10.1.2.3 allow set a\n", "10.1.2.3", 1},
        {"000 10.1.2.3 allow set a\n", "10.1.2.4", 2},
        {"000 10.1.0.0/255.255.0.0 allow set a\n", "10.1.200.9", 1},
        {"000 10.1.0.0/255.255.0.0 allow set a\n", "10.2.0.1", 2},
        {"000 10.1.2.0/24 allow set a\n", "10.1.2.255", 1},
        {"000 10.1.2.0/24 allow set a\n", "10.1.3.0", 2},
        {"000 10.1.2.3/32 allow set a\n", "10.1.2.2", 2},
        {"000 10.1.2.3/-5 allow set a\n", "10.1.2.3", 1},
        {"000 10.1.2.3/-5 allow set a\n", "10.1.2.2", 2},
        {"000 10.0.0.0/8x allow set a\n", "10.255.0.1", 1},
        {"000 single.test allow set a\n", "10.0.0.3", 1},
        {"000 single.test allow set a\n", "10.0.0.1", 2},
        // Every address of a name with several.
        {"000 multi.test allow set a\n", "10.0.0.1", 1},
        {"000 multi.test allow set a\n", "10.0.0.3", 1},
        {"000 multi.test allow set a\n", "10.0.0.4", 2},
        // A router part of 0.0.0.0/0 adds no condition.
        {"000 10.0.0.0/8|0.0.0.0/0 allow set a\n", "10.0.0.9", 1},
        // A router part matches nothing yet.
        {"000 10.0.0.0/8|192.168.0.1 allow set a\n", "10.0.0.9", 2},
        {"000 10.0.0.0/8 deny\n001 0.0.0.0/0 allow set a\n", "10.0.0.9", 2},
        {"000 10.0.0.0/8 deny\n001 0.0.0.0/0 allow set a\n", "11.0.0.9", 1},
        {"", "10.0.0.9", 2},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].rule + " for " + cases[i].client);
        Graph g(Networks(cases[i].rule));
        ASSERT_TRUE(g.ok) << g.error;
        // Verdict is not given the graph, so it has to be made current before the request runs.
        g.Install();
        EXPECT_EQ(Verdict(cases[i].client), cases[i].verdict);
    }
}

// A rule with a router part is accepted and does not fail the load; the warning tells the
// administrator that it will not take effect.
TEST_F(NetworkRulesTest, RouterPartLoadsWithWarning) {
    Graph g(Networks("000 10.0.0.0/8|192.168.0.1 allow set a\n"));
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(g.warningCount, 1);
    EXPECT_NE(g.warnings.find("matches no connection"), std::string::npos) << g.warnings;
}

TEST_F(NetworkRulesTest, NetgroupsNestAndShare) {
    // The group inner is used twice, directly by the second rule and through outer by the first,
    // so a shared group must return to the right place after each use.
    const std::string groups = R"(
<NETWORKS>
	<GROUPS>
		<inner>
			000 10.5.0.0/16
			001 multi.test
		</inner>
		<outer>
			000 !inner
			001 10.7.7.7
			002 10.8.0.0/16|1.2.3.4
		</outer>
	</GROUPS>
</NETWORKS>
)";
    // All members of inner are also reached through outer, so the first rule claims them and the
    // expected set is a, not b.
    Graph g(Networks("000 !outer allow set a\n001 !inner allow set b\n", groups));
    ASSERT_TRUE(g.ok) << g.error;
    g.Install();
    struct Case {
        const char* client;
        i32 verdict;
        const char* set;
    };
    const Case cases[] = {
        {"10.5.1.1", 1, "a"}, {"10.0.0.2", 1, "a"}, {"10.7.7.7", 1, "a"},
        // The member with a router part never matches on its address alone.
        {"10.8.1.1", 2, ""},
        {"10.6.0.1", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        std::string set;
        EXPECT_EQ(Verdict(c.client, "", "", &set), c.verdict);
        // An empty name beside verdict 2 shows that no rule matched, as opposed to a match that
        // chose b.
        EXPECT_EQ(set, c.set);
    }
}

TEST_F(NetworkRulesTest, NestingBeyondTheReturnStackIsRefused) {
    // Each netgroup level pushes one entry; twenty levels cannot fit.
    std::string groups = "<NETWORKS>\n<GROUPS>\n";
    // Each group contains a reference to the next, and the last one holds the address. Entering at
    // g0 thus passes through all twenty levels, and entering at g12 through the eight from g12 to
    // g19.
    for (int i = 0; i < 20; ++i)
        groups += "<g" + std::to_string(i) + ">\n000 " +
                  (i == 19 ? std::string("10.0.0.1") : "!g" + std::to_string(i + 1)) + "\n</g" +
                  std::to_string(i) + ">\n";
    groups += "</GROUPS>\n</NETWORKS>\n";
    Graph deep(Networks("000 !g0 allow set a\n", groups));
    EXPECT_FALSE(deep.ok);
    EXPECT_NE(deep.error.find("too deeply"), std::string::npos) << deep.error;

    // The same twenty groups are defined here, so depth counts from where a rule enters the chain
    // and not from the definitions.
    Graph shallow(Networks("000 !g12 allow set a\n", groups));
    ASSERT_TRUE(shallow.ok) << shallow.error;
    shallow.Install();
    // The match happens at the innermost level and has to find its way back through all eight to
    // the rule.
    EXPECT_EQ(Verdict("10.0.0.1"), 1);
}

std::string Str(const FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

// A wrong password is answered with "unknown user" and not with a refusal. This makes the rule go
// on to compare the password of the permission set, which the last block of the proxy test depends
// on.
InternalAuthResult AcceptSecret(const FAuthentication::Credentials& c) {
    return Str(c.password) == "secret" ? InternalAuthResult::kAccepted : InternalAuthResult::kUnknownUser;
}

bool SetIfMatches(const char*, const char* password, const char* setPassword) {
    // Without the second condition, an empty password would match a set that has no password.
    return strcmp(password, setPassword) == 0 && setPassword[0] != '\0';
}

TEST_F(NetworkRulesTest, ProxyAuthentication) {
    g_accessAuthenticators.checkInternal = &AcceptSecret;
    Graph g(Networks("000 0.0.0.0/0 allow auth proxy_optional user_%u\n001 0.0.0.0/0 allow set b\n"));
    ASSERT_TRUE(g.ok) << g.error;
    g.Install();
    {
        // No credentials are given. An optional rule then passes the client on to the next rule
        // instead of asking; the 2 comes from the deny in set b.
        Request q;
        Session s(q);
        EXPECT_EQ(s.Run(), 2);  // skipped to "b"
        EXPECT_EQ(s.context.optionalAuthSkipped, 1);
        EXPECT_EQ(s.PermissionSetName(), "b");
    }
    {
        Request q;
        q.user = "Anna";  // keys compare without regard to case
        q.password = "secret";
        Session s(q);
        EXPECT_EQ(s.Run(), 1);
        EXPECT_EQ(s.PermissionSetName(), "user_anna");
        // A login without groups still leaves one entry with an empty text, so code that walks the
        // groups runs once for such a user.
        ASSERT_EQ(s.context.groups.count, 1u);
        EXPECT_STREQ(s.context.groups.head->Text(), "");
    }
    {
        // Unknown to the store: the set's password decides (it has none).
        g_accessAuthenticators.setPasswordIfMatches = &SetIfMatches;
        Request q;
        q.user = "ben";
        q.password = "other";
        Session s(q);
        // "other" makes AcceptSecret report an unknown user, and SetIfMatches then finds no
        // password in user_ben. The failed login moves on to rule 001 instead of ending the
        // evaluation.
        EXPECT_EQ(s.Run(), 2);
        EXPECT_EQ(s.PermissionSetName(), "b");
    }
}

// The groups come in mixed case and with Staff first, so the test can tell the directory's order
// from the configured one and shows that names are compared without regard to case.
bool LdapGroups(FAuthentication::Credentials& c, CMyStringListT& groups) {
    if (Str(c.password) != "pw")
        return false;
    groups.AddTail("Staff");
    groups.AddTail("ADMINS");
    return true;
}

TEST_F(NetworkRulesTest, LdapGroupsInPriorityOrder) {
    g_accessAuthenticators.authenticateLdap = &LdapGroups;
    // Admins stands first in the list although its key x sorts after a, so the written order
    // counts, not the order of the keys.
    const std::string priority = R"(
<NETWORKS>
	<GROUP_PRIORITY>
		<order>
			x admins
			a staff
		</order>
	</GROUP_PRIORITY>
</NETWORKS>
)";
    for (const bool withList : {true, false}) {
        SCOPED_TRACE(withList ? "with list" : "without list");
        const std::string rule = std::string("000 0.0.0.0/0 allow auth ldap grp_%g") +
                                 (withList ? " group_priority order" : "") + "\n";
        Graph g(Networks(rule, priority));
        ASSERT_TRUE(g.ok) << g.error;
        g.Install();
        std::string set;
        // With the list, admins wins and its set allows. Without it, the first group reported is
        // Staff, and grp_staff denies every URL.
        EXPECT_EQ(Verdict("10.0.0.1", "anna", "pw", &set), withList ? 1 : 2);
        EXPECT_EQ(set, withList ? "grp_admins" : "grp_staff");
        // A rule that requires a login asks again after a wrong password, just as it does without
        // any credentials, and does not try the next rule.
        EXPECT_EQ(Verdict("10.0.0.1", "anna", "bad"), kAskCredentials);
        EXPECT_EQ(Verdict("10.0.0.1"), kAskCredentials);
    }
    // Two wildcards: the key is "user:group".
    Graph two(Networks("000 0.0.0.0/0 allow auth ldap %u@%g\n"));
    ASSERT_TRUE(two.ok) << two.error;
    two.Install();
    std::string set;
    EXPECT_EQ(Verdict("10.0.0.1", "anna", "pw", &set), 1);
    // Staff is tried as well, but there is no set anna@staff, so the second group decides.
    EXPECT_EQ(set, "anna@admins");
}

TEST_F(NetworkRulesTest, FrontEndUserAndLockPage) {
    const std::string forms = R"(
<LOCKPAGE>
	<DATACOLLECTOR>
		<FORMS>
			<f1>
				mail_subject Please confirm
				<fields>
					000 name "Full name" mandatory
					001 email "Mail" mandatory
					abc phone "Phone"
				</fields>
			</f1>
		</FORMS>
	</DATACOLLECTOR>
</LOCKPAGE>
)";
    Graph g(Networks("000 10.1.0.0/16 allow auth scip user_%u\n"
                     "001 10.2.0.0/16 allow auth datacollector a f1 redirecturl www.example.com/x brand default\n"
                     "002 10.3.0.0/16 allow auth lockpage b redirecturl https://x.test/ use_sid\n",
                     forms));
    ASSERT_TRUE(g.ok) << g.error;
    g.Install();
    // The user name alone is enough for this kind of rule: no password is passed and no
    // authenticator is installed.
    EXPECT_EQ(Verdict("10.1.0.1", "ben"), 1);
    EXPECT_EQ(Verdict("10.1.0.1"), 2);  // no user: next rule, none matches

    Request q;
    q.client = "10.2.0.1";
    Session s(q);
    EXPECT_EQ(s.Run(), kAskLockPage);
    // State 6 marks a client that has yet to pass the lock page; the texts and the form for that
    // page are placed in the context at the same time.
    EXPECT_EQ(s.context.lockState, 6);
    ASSERT_NE(s.context.lockTexts, nullptr);
    EXPECT_STREQ(s.context.lockTexts->redirectUrl.Data() ? reinterpret_cast<const char*>(s.context.lockTexts->redirectUrl.Data()) : "",
                 "http://www.example.com/x");
    ASSERT_NE(s.context.lockForm, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(s.context.lockForm->mailSubject.Data()), "Please confirm");
    // The field is configured as "email", so the lookup ignores case.
    const auto* email = s.context.lockForm->FindField("EMAIL");
    ASSERT_NE(email, nullptr);
    // The email field keeps position 0 and its built-in label whatever the form says: the
    // configured key 001 and the label "Mail" are not used.
    EXPECT_EQ(email->order, 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(email->label.Data()), "E-mail address");
    const auto* name = s.context.lockForm->FindField("name");
    ASSERT_NE(name, nullptr);
    // The other fields are moved up by one to leave position 0 to email: key 000 gives 1, and the
    // key abc, which is no number, also gives 1.
    EXPECT_EQ(name->order, 1u);
    EXPECT_TRUE(name->mandatory);
    const auto* phone = s.context.lockForm->FindField("phone");
    ASSERT_NE(phone, nullptr);
    EXPECT_EQ(phone->order, 1u);
    EXPECT_FALSE(phone->mandatory);
    // The session has seen the lock page (the lock-page session sets the
    // state after each restart): the permission set applies.
    s.context.Reset();
    // LockPageSession::Check leaves this state while a period runs. It has to be set after Reset,
    // which prepares the context for a new evaluation.
    s.context.lockState = 1;
    EXPECT_EQ(s.Run(), 1);
    EXPECT_EQ(s.PermissionSetName(), "a");

    Request l;
    l.client = "10.3.0.1";
    Session t(l);
    EXPECT_EQ(t.Run(), kAskLockPage);
    // A plain lock page collects no data, so there is no form, but the texts are still set.
    EXPECT_EQ(t.context.lockForm, nullptr);
    // The option use_sid has to reach the credentials already now, together with the request for
    // the lock page.
    EXPECT_TRUE(t.context.credentials.useSid);
    EXPECT_STREQ(reinterpret_cast<const char*>(t.context.lockTexts->redirectUrl.Data()), "https://x.test/");
}

}  // namespace
