// SMTP settings: the load and its errors, route lines and their order,
// route lookups, scan settings and the greylisting settings.

#include <arpa/inet.h>

#include "SmtpTestSupport.h"
#include "smtp/settings/MailboxList.h"
#include "smtp/settings/SmtpSettings.h"

namespace {

using smtptest::WriteFile;

u32 Ip(const char* text) {
    return ntohl(inet_addr(text));
}

// Each Load builds a new tree and a new settings object, so routes, scan settings and greylist
// references taken from one Load must not be used after the next.
class SmtpSettingsTest : public smtptest::SpoolDirTest {
protected:
    // Loads the text into a fresh settings object; false when the load fails.
    bool Load(const std::string& text, std::string* error = nullptr) {
        tree = std::make_unique<CCfgTree>();
        // An EXPECT, because the ASSERT macros return without a value and so cannot be used in a
        // function returning bool. A text that does not parse is thus reported here, separately
        // from a false result, which stands for settings that were refused.
        EXPECT_TRUE(LoadCfg(tree.get(), text));
        settings = std::make_unique<SmtpSettings>();
        FString_G reason;
        const bool ok = settings->Load(tree.get(), reason);
        // The relay is read in a separate step, after the result has been stored, so it has no
        // influence on the return value. It runs after a failed Load too; the default route
        // depends on it.
        settings->LoadMessengerRelay(tree.get());
        // Written on success as well, so a string reused over several loads never keeps an older
        // reason.
        if (error != nullptr) *error = reason.Length() > 0 ? reason.CStr() : "";
        return ok;
    }

    // Each fragment has to end with a newline, since the closing tag follows it directly. The
    // default scan section is named "simple" because the route lines refer to it by that name. The
    // last argument lands inside the smtp section; a section that belongs beside it, such as
    // messenger, is appended by the caller.
    static std::string Smtp(const std::string& routes, const std::string& scans = "<simple>\n</simple>\n",
                            const std::string& more = "") {
        return "<smtp>\n<scansettings>\n" + scans + "</scansettings>\n<routes>\n" + routes + "</routes>\n" + more +
               "</smtp>\n";
    }

    // The index of the route the address takes from the client, -1 for none.
    int RouteOf(const char* client, const char* address) const {
        // The lookup result is compared by identity, so FindRoute has to return the very object
        // that RouteAt hands out. A null result equals no entry and ends as -1.
        const SmtpRoute* route = settings->FindRoute(Ip(client), address, nullptr, nullptr);
        for (u32 i = 0; i < settings->RouteCount(); ++i)
            if (settings->RouteAt(i) == route) return static_cast<int>(i);
        return -1;
    }

    std::unique_ptr<CCfgTree> tree;
    std::unique_ptr<SmtpSettings> settings;
};

TEST_F(SmtpSettingsTest, MissingSectionsFailTheLoad) {
    // Each text lacks one section more than the loader can accept. The third has an empty
    // scansettings section and still gets as far as the complaint about routing, so a section has
    // to be present but may be empty.
    const std::pair<std::string, std::string> cases[] = {
        {"", "SMTP-configuration not found in config-file"},
        {"<smtp>\n<routes>\n</routes>\n</smtp>\n", "SMTP-scan-settings not found in config-file"},
        {"<smtp>\n<scansettings>\n</scansettings>\n</smtp>\n", "SMTP-routing-settings not found in config-file"},
    };
    for (const auto& [text, want] : cases) {
        std::string error;
        EXPECT_FALSE(Load(text, &error)) << text;
        EXPECT_EQ(error, want) << text;
    }
    std::string error;
    // The counterpart to the failures: a routes section without any line is enough for a
    // successful load.
    EXPECT_TRUE(Load(Smtp(""), &error)) << error;
    EXPECT_TRUE(settings->loaded);
}

// A route that does not load fails the load: its mail would otherwise go
// to a later route or get no route at all.
TEST_F(SmtpSettingsTest, ARouteThatDoesNotLoadFailsTheLoad) {
    const struct {
        const char* route;
        const char* error;
    } cases[] = {
        {"004 ldap-less-local-part simple MX",
         "not able to load SMTP route 004: match criteria 'ldap-less-local-part' is not network, domain or username"},
        {"005 @e.example", "not able to load SMTP route 005: Missing command or parameters"},
        {"006 @e.example missing MX", "not able to load SMTP route 006: scan-settings 'missing' not found"},
        {"007 @e.example simple FORWARD x", "not able to load SMTP route 007: route-type 'forward' unknown"},
    };
    for (const auto& c : cases) {
        std::string error;
        // A valid route stands in front of the bad one, so the case also proves that one good
        // route does not rescue the load.
        EXPECT_FALSE(Load(Smtp("000 @a.example simple MX\n" + std::string(c.route) + "\n"), &error)) << c.route;
        // rfind with position 0 tests for a prefix. The message goes on with the option path,
        // which is checked separately below.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // The route name is cut out as the first three characters, so each line in the table needs
        // a three-character name: "004 ldap-..." gives smtp/routes/004.
        const std::string name = std::string(c.route).substr(0, 3);
        EXPECT_NE(error.find("(specified via option 'smtp/routes/" + name + "')"), std::string::npos) << error;
    }
}

TEST_F(SmtpSettingsTest, RoutesSortByNameAndTheFirstMatchWins) {
    // Names sort as text, not as numbers, and the lines are written out of order to show it: 000,
    // 001, 002, 003, 10, 9 become indexes 0 to 5. Routes "9" and "10" share a criterion, so the
    // index returned for b.example tells which one came first.
    ASSERT_TRUE(Load(Smtp("9 @b.example simple STATIC hostnine\n"
                          "10 @b.example simple STATIC hostten\n"
                          "000 @A.Example simple STATIC hosta\n"
                          "001 one@c.example,@d.example simple MX\n"
                          "002 10.1.0.0/16 simple MX\n"
                          "003 10.2.0.0/255.255.0.0 simple MX\n"
                          "008\n")));
    // 008 is empty and skipped silently.
    ASSERT_EQ(settings->RouteCount(), 6u);

    const struct {
        const char* client;
        const char* address;
        int route;
    } cases[] = {
        {"192.0.2.1", "x@a.example", 0},           // a capitalised criterion matches once loaded
        {"192.0.2.1", "<X@A.EXAMPLE>", 0},          // the address is normalised
        {"192.0.2.1", "one@c.example", 1},
        {"192.0.2.1", "two@c.example", -1},
        {"192.0.2.1", "z@d.example", 1},
        {"192.0.2.1", "y@b.example", 4},            // "10" sorts before "9"
        {"10.1.200.3", "anyone@elsewhere.example", 2},
        {"10.2.0.9", "anyone@elsewhere.example", 3},
        {"10.3.0.1", "anyone@elsewhere.example", -1},
        {"10.1.200.3", "postmaster", -1},            // no '@': no route, whatever the network
        {"10.1.200.3", "", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(RouteOf(c.client, c.address), c.route) << c.client << " " << c.address;

    // The optional outputs receive the normalised address, without display name and brackets and
    // in lower case, and the domain with its leading "@", which is also how domain criteria are
    // written.
    FString_G address, domain;
    EXPECT_NE(settings->FindRoute(0, "Someone <Joe@A.Example>", &address, &domain), nullptr);
    EXPECT_STREQ(address.CStr(), "joe@a.example");
    EXPECT_STREQ(domain.CStr(), "@a.example");
}

TEST_F(SmtpSettingsTest, TargetsDirectionsAndOptions) {
    ASSERT_TRUE(Load(Smtp("00 @a.example simple STATIC relay.example:2525\n"
                          "01 @b.example simple static 192.0.2.7:2525\n"
                          "02 @c.example simple static 192.0.2.7:0\n"
                          "03 @d.example simple static 192.0.2.7\n"
                          "04 @e.example simple static 192.0.2.7:67561\n"
                          "05 10.0.0.0/8 simple mx greylist spf1\n"
                          "06 10.0.0.0/8 simple INBOUND mx GREYLIST spf1 greylist=1\n"
                          "07 @f.example simple static \"host with blank\" spf1\n"
                          "08 @g.example SIMPLE outbound static 1.2.3.4.example greylist\n"
                          "09 @h.example simple mx RequireTLS\n"
                          "10 @i.example simple static relay.example TLSCA=/etc/Ca/Relay.pem greylist\n"
                          "11 @j.example simple static relay.example tlsca=\n")));
    ASSERT_EQ(settings->RouteCount(), 12u);
    // A null host or address means the field is not compared, and the port is compared only
    // together with an address. A named host keeps ":2525" in its text, whereas for a numeric
    // address the port is split off: missing or 0 gives 25, and 67561 - 65536 gives 2025. The two
    // trailing defaults let rows without TLS end early.
    const struct {
        SmtpRoute::Kind kind;
        const char* host;
        const char* address;
        u16 port;
        SmtpRoute::Direction direction;
        u8 greylist, spf1;
        u8 requireTls = 0;
        const char* caFile = "";
    } want[] = {
        {SmtpRoute::kStaticHost, "relay.example:2525", nullptr, 0, SmtpRoute::kInbound, 0, 0},
        {SmtpRoute::kStaticAddress, nullptr, "192.0.2.7", 2525, SmtpRoute::kInbound, 0, 0},
        {SmtpRoute::kStaticAddress, nullptr, "192.0.2.7", 25, SmtpRoute::kInbound, 0, 0},
        {SmtpRoute::kStaticAddress, nullptr, "192.0.2.7", 25, SmtpRoute::kInbound, 0, 0},
        {SmtpRoute::kStaticAddress, nullptr, "192.0.2.7", 2025, SmtpRoute::kInbound, 0, 0},  // modulo 65536
        {SmtpRoute::kMx, nullptr, nullptr, 0, SmtpRoute::kOutbound, 0, 0},  // options only inbound
        {SmtpRoute::kMx, nullptr, nullptr, 0, SmtpRoute::kInbound, 1, 1},
        {SmtpRoute::kStaticHost, "host with blank", nullptr, 0, SmtpRoute::kInbound, 0, 1},
        {SmtpRoute::kStaticHost, "1.2.3.4.example", nullptr, 0, SmtpRoute::kOutbound, 0, 0},
        // Required TLS on any direction; a CA file implies it and keeps its case.
        {SmtpRoute::kMx, nullptr, nullptr, 0, SmtpRoute::kOutbound, 0, 0, 1},
        {SmtpRoute::kStaticHost, "relay.example", nullptr, 0, SmtpRoute::kInbound, 1, 0, 1, "/etc/Ca/Relay.pem"},
        // "tlsca=" without a file asks for nothing.
        {SmtpRoute::kStaticHost, "relay.example", nullptr, 0, SmtpRoute::kInbound, 0, 0, 0},
    };
    for (u32 i = 0; i < 12; ++i) {
        // The names 00 to 11 all have two digits, so text order equals written order and row i
        // describes route i.
        const SmtpRoute* r = settings->RouteAt(i);
        EXPECT_EQ(r->kind, want[i].kind) << i;
        if (want[i].host != nullptr) {
            EXPECT_STREQ(SnapshotText(r->host), want[i].host) << i;
        }
        if (want[i].address != nullptr) {
            EXPECT_EQ(r->address, Ip(want[i].address)) << i;
            EXPECT_EQ(r->port, want[i].port) << i;
        }
        EXPECT_EQ(r->direction, want[i].direction) << i;
        EXPECT_EQ(r->greylist, want[i].greylist) << i;
        EXPECT_EQ(r->spf1, want[i].spf1) << i;
        EXPECT_EQ(r->requireTls, want[i].requireTls) << i;
        // Compared for every row, so a route without a CA file has to yield an empty text.
        EXPECT_STREQ(SnapshotText(r->tlsCaFile), want[i].caFile) << i;
        // Identity again: "simple" and "SIMPLE" must lead to the same scan settings object.
        EXPECT_EQ(r->scan, settings->FindScanSettings("simple")) << i;
    }
}

TEST_F(SmtpSettingsTest, MailboxCriteriaAndTheirErrors) {
    // Mixes commas, a blank line and capitals, so the list has to split on both separators, skip
    // empty lines and match in lower case.
    WriteFile("boxes.txt", "Alice@Example.test, bob@example.test\n\n@Other.Example\n");
    WriteFile("single.txt", "nobody\n");
    const struct {
        std::string token;
        int kind;  // -1: fails
        const char* error;
    } cases[] = {
        {"192.0.2.0/24", MailboxList::kNetwork, ""},
        {"192.0.2.9", MailboxList::kNetwork, ""},
        {"192.0.2.0/x", -1, "match criteria '192.0.2.0/x' is not network, domain or username"},
        {"@Example.Test", MailboxList::kDomain, ""},
        {"Joe@Example.Test", MailboxList::kAddress, ""},
        {"a@x.test,@y.test", MailboxList::kAddressList, ""},
        {"a@x.test,,y.test", -1, "invalid mailbox/domain entry: 'y.test'"},
        {",,", -1, "no valid mailbox entries"},
        {"file://" + dir + "/boxes.txt", MailboxList::kAddressList, ""},
        {"file://" + dir + "/single.txt", -1, ""},
        {"file://" + dir + "/none.txt", -1, ""},
    };
    for (const auto& c : cases) {
        FString_G error;
        // The caller owns the criterion that Parse returns; a null pointer signals failure, with
        // the reason in the second argument.
        std::unique_ptr<MailboxList> criterion(MailboxList::Parse(c.token.c_str(), error));
        if (c.kind < 0) {
            EXPECT_EQ(criterion, nullptr) << c.token;
            if (c.error[0] != '\0') {
                EXPECT_STREQ(error.CStr(), c.error) << c.token;
            }
            continue;
        }
        ASSERT_NE(criterion, nullptr) << c.token << ": " << error.CStr();
        EXPECT_EQ(static_cast<int>(criterion->kind), c.kind) << c.token;
    }
    FString_G error;
    std::unique_ptr<MailboxList> file(MailboxList::Parse(("file://" + dir + "/boxes.txt").c_str(), error));
    ASSERT_NE(file, nullptr);
    // Alice matches by her own entry and zed through the domain entry. Carol shares a domain with
    // listed addresses but is not listed herself, and the last address merely begins with a listed
    // one, so neither may match.
    EXPECT_TRUE(file->Matches("alice@example.test", "@example.test"));
    EXPECT_TRUE(file->Matches("zed@other.example", "@other.example"));
    EXPECT_FALSE(file->Matches("carol@example.test", "@example.test"));
    EXPECT_FALSE(file->Matches("alice@example.test.other", "@example.test.other"));
    std::unique_ptr<MailboxList> missing(MailboxList::Parse("file:///no/such/file", error));
    EXPECT_STREQ(error.CStr(), "could not open mailbox file: file:///no/such/file");
}

TEST_F(SmtpSettingsTest, ScanSettingsByNameAndTheirDefaults) {
    // The white list is split at semicolons, commas and blanks, and empty entries disappear.
    // Quotes protect a separator, so "a;b.pdf" stays one pattern and the count is three.
    ASSERT_TRUE(Load(Smtp("", "<Strict>\n<attachmentfilter>\nenable 1\nlistwhite \"a;b.pdf\"; *.txt ,, x.doc\n"
                              "</attachmentfilter>\n"
                              "<virusfilter>\nmz_filebad yes\nencryptedfilebad no\nemailaction dropemail\n"
                              "<quarantine_store>\npath c:\\q\\store\\\nurl http://q.example/\n</quarantine_store>\n"
                              "</virusfilter>\n"
                              "<spamfilter>\nenable yes\nspamaction redirect\np_spamaction redirect\nspamlevel\n"
                              "savetoquarantine 1\n</spamfilter>\n</Strict>\n"
                              "<open>\n<attachmentfilter>\nenable yes\n</attachmentfilter>\n</open>\n")));
    const MailScanSettings* strict = settings->FindScanSettings("STRICT");
    // An unknown name yields the default settings instead of null, so a failed lookup has to be
    // recognised by comparing with that object.
    ASSERT_NE(strict, &settings->DefaultScanSettings());
    EXPECT_EQ(strict, settings->FindScanSettings("strict"));
    EXPECT_EQ(settings->FindScanSettings("nothing"), &settings->DefaultScanSettings());
    EXPECT_EQ(strict->attachmentFilter, 0u);  // "1" is not "yes" here
    EXPECT_EQ(settings->FindScanSettings("open")->attachmentFilter, 1u);
    ASSERT_EQ(strict->whiteList.count, 3u);
    EXPECT_STREQ(strict->whiteList.patterns[0], "a;b.pdf");
    EXPECT_STREQ(strict->whiteList.patterns[1], "*.txt");
    EXPECT_STREQ(strict->whiteList.patterns[2], "x.doc");
    // The virus class is set although no line in the section names it; the built-in settings below
    // have an empty mask.
    EXPECT_EQ(strict->badFileClasses, kBadFileVirus | kBadFileExecutable);
    EXPECT_EQ(strict->emailAction, kEmailActionDropEmail);
    // Backslashes become slashes and the trailing one is dropped.
    EXPECT_STREQ(SnapshotText(strict->quarantinePath), "c:/q/store");
    EXPECT_EQ(strict->spamFilter, 1u);
    EXPECT_EQ(strict->spamAction, kSpamActionRedirect);
    EXPECT_FLOAT_EQ(strict->spamLevel, 0.0f);  // present but empty
    // The key is absent here, so the default of 3 applies, unlike spamlevel above, where the empty
    // value counts as 0.
    EXPECT_FLOAT_EQ(strict->possibleSpamLevel, 3.0f);
    EXPECT_EQ(strict->spamQuarantine, 0u);  // only "yes" counts
    EXPECT_STREQ(SnapshotText(strict->spamTag), "*****SPAM*****");
    // A redirect without an address does not fail the load and the action stays set; the log is
    // the only place that reports it.
    EXPECT_NE(GlobalLog().find("Detected spam should be redirected, but no address has been specified."),
              std::string::npos);
    EXPECT_NE(GlobalLog().find("Detected possible spam should be redirected, but no address has been specified."),
              std::string::npos);

    const MailScanSettings& builtIn = settings->DefaultScanSettings();
    EXPECT_EQ(builtIn.virusFilter, 1u);
    EXPECT_EQ(builtIn.insertWarning, 1u);
    EXPECT_EQ(builtIn.badFileClasses, 0u);
    EXPECT_EQ(builtIn.attachmentFilter, 0u);
    EXPECT_EQ(builtIn.spamFilter, 0u);
    EXPECT_STREQ(SnapshotText(builtIn.attachmentWarningText), "Attachment blocked by ZORVEK Kestrane");
}

TEST_F(SmtpSettingsTest, WarningTextIsAFileOnlyBelowTheConfigurationDirectory) {
    WriteFile("conf/warning.html", "<p>%signame% found</p>");
    WriteFile("outside.html", "outside");
    // A value containing ".." is taken as text even where it would lead back to an existing file,
    // as "sub/../warning.html" does. Text is HTML-escaped and followed by the standard body. The
    // literal in the last case is split because the "e" would otherwise be read as another hex
    // digit of \xdf.
    const struct {
        const char* value;
        const char* want;  // start of the template text
    } cases[] = {
        {"warning.html", "<p>%signame% found</p>"},
        {"../outside.html", "../outside.html<BR>\r\nbad file:"},
        {"sub/../warning.html", "sub/../warning.html<BR>"},
        {"missing.html", "missing.html<BR>"},
        {"Gr\xfc\xdf" "e", "Gr&uuml;&szlig;e<BR>\r\nbad file: \"%filename%\"<BR>\r\nvirusname: \"%signame%\"<BR>\r\n"
                            "Status: %status%<BR>\r\nAction: %action%<BR>\r\n<!--QUARANTINE_STORE\r\n"
                            "Request new scan: <A HREF=\"%link%\">%link%</A>\r\n-->\r\n"},
    };
    // This file exists, so the result below shows that an absolute path outside the directory is
    // refused for its location. The directory is passed without its trailing slash there, and with
    // it in the loop.
    const std::string absolute = dir + "/outside.html";
    for (const auto& c : cases) {
        FString_G text;
        WarningTemplateText(c.value, (dir + "/conf/").c_str(), text);
        EXPECT_EQ(std::string(text.CStr()).rfind(c.want, 0), 0u) << c.value << " gave " << text.CStr();
    }
    FString_G text;
    WarningTemplateText(absolute.c_str(), (dir + "/conf").c_str(), text);
    EXPECT_EQ(std::string(text.CStr()).rfind(absolute + "<BR>", 0), 0u) << text.CStr();
}

TEST_F(SmtpSettingsTest, GreylistSettingsClampAndIgnore) {
    // The first two numbers lie outside their limits: 1 is raised to 6 and 100000 lowered to
    // 43200. 0x10 is read as hexadecimal 16. Of the four ignore lines, the one that is no
    // criterion is dropped without failing the load, which leaves three.
    ASSERT_TRUE(Load(Smtp("", "<simple>\n</simple>\n",
                          "<receive>\n<greylist>\nminlastseen 1\ntimeout 100000\nttlwhitelist 0x10\n<ignore>\n"
                          "192.0.2.0/24\n@Trusted.Example\nboss@example.test\nnot-a-criterion\n</ignore>\n"
                          "</greylist>\n</receive>\n")));
    const GreylistSettings& g = settings->greylist;
    EXPECT_EQ(g.minLastSeen, 6u);
    EXPECT_EQ(g.timeout, 43200u);
    EXPECT_EQ(g.whitelistLifetime, 16u);
    EXPECT_EQ(g.ignoreCount, 3u);
    EXPECT_TRUE(g.IgnoresClient(Ip("192.0.2.200")));
    EXPECT_FALSE(g.IgnoresClient(Ip("192.0.3.1")));
    EXPECT_TRUE(g.IgnoresAddress("x@trusted.example", "@trusted.example"));
    EXPECT_TRUE(g.IgnoresAddress("boss@example.test", "@example.test"));
    EXPECT_FALSE(g.IgnoresAddress("staff@example.test", "@example.test"));

    // Without a receive section the defaults apply, and the ignore list is empty.
    ASSERT_TRUE(Load(Smtp("")));
    EXPECT_EQ(settings->greylist.minLastSeen, 20u);
    EXPECT_EQ(settings->greylist.timeout, 21600u);
    EXPECT_EQ(settings->greylist.ignoreCount, 0u);
}

TEST_F(SmtpSettingsTest, MessengerRelayMakesTheDefaultRoute) {
    // The messenger section is appended after the closing smtp tag because it is a section of its
    // own. The relay follows the rule for named static hosts and keeps the port in the host text.
    ASSERT_TRUE(Load(Smtp("") + "<messenger>\nsmtpserver relay.example:2525\n</messenger>\n"));
    EXPECT_EQ(settings->DefaultRoute().kind, SmtpRoute::kStaticHost);
    EXPECT_STREQ(SnapshotText(settings->DefaultRoute().host), "relay.example:2525");
    // A key without a value counts as no relay, so the default route has no target, and the load
    // still succeeds.
    ASSERT_TRUE(Load(Smtp("") + "<messenger>\nsmtpserver\n</messenger>\n"));
    EXPECT_EQ(settings->DefaultRoute().kind, SmtpRoute::kNone);
}

}  // namespace
