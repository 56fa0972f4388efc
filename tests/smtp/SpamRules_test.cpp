// Spam rules: order, scores, every field against small mails, and the
// default configuration's scan settings loading with their rules.

#include "SmtpTestSupport.h"
#include "codecs/mime/CMailParserEx.h"
#include "codecs/mime/CMimeMail.h"
#include "config/DefaultConfig.h"
#include "smtp/rules/SpamRules.h"
#include "smtp/settings/SmtpSettings.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

// Runs rule lists built from text through the real configuration loader and matches them against
// mails parsed from string constants. LoadRules turns short tuples into configuration text and
// fills tree and list, Parse makes a CMimeMail, and FindMatch brings the two together with the
// envelope. Rule does this for a single rule, and the two table-like tests rest on it. Rules must
// be loaded before list is used, since the fixture starts with no list.
class SpamRulesTest : public smtptest::SpoolDirTest {
protected:
    // Loads rules from "name field value result" lines (value "-" for none).
    void LoadRules(const std::vector<std::array<std::string, 4>>& rules) {
        std::string text;
        for (const auto& r : rules) {
            // The tuple 001, from, joe, always becomes a block <001> with the lines "field from",
            // "value joe" and "result always", closed by </001>. A value of "-" writes no value
            // line at all, which differs from an empty value.
            text += "<" + r[0] + ">\nfield " + r[1] + "\n";
            if (r[2] != "-") text += "value " + r[2] + "\n";
            text += "result " + r[3] + "\n</" + r[0] + ">\n";
        }
        tree = std::make_unique<CCfgTree>();
        ASSERT_TRUE(LoadCfg(tree.get(), text));
        list = std::make_unique<SpamRuleList>();
        ASSERT_TRUE(list->Load(tree.get()));
    }

    // The mail comes back through a pointer because the ASSERT macros need a function that returns
    // void.
    static void Parse(const std::string& text, CMimeMail* mail) {
        CMyStreamBuf stream(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        stream.Write(text.data(), static_cast<u32>(text.size()));
        // Writing leaves the stream behind the last byte, so it goes back to the start for the
        // parser to find the mail.
        stream.Seek(0, 0);
        CMailParserEx parser;
        ASSERT_TRUE(parser.Parse(&stream, mail, CMailParserEx::PARSE_NO_HEADER_BLOCK));
    }

    // Whether a single rule of field and value matches the mail.
    bool Rule(const std::string& field, const std::string& value, const std::string& mailText,
              const char* envelopeFrom = "", std::vector<const char*> envelopeTo = {}) {
        // The score has to be a valid one, because a rule with a bad score is left out and nothing
        // would match. Which valid score it is does not matter here, as only the presence of a
        // match is returned.
        LoadRules({{"001", field, value, "always"}});
        CMimeMail mail;
        Parse(mailText, &mail);
        CMyStringListT to;
        for (const char* t : envelopeTo) to.AddTail(t);
        return list->FindMatch(mail, envelopeFrom, to) != nullptr;
    }

    // Each LoadRules replaces both, so a test sees only the rules of its last call.
    std::unique_ptr<CCfgTree> tree;
    std::unique_ptr<SpamRuleList> list;
};

// The subject decodes to "Gr\xFC\xDF" followed by "e to you", and the tab between FREE and MONEY
// is there for the \b pattern.
const std::string kPlain = "From: Joe <joe@example.test>\r\nTo: amy@example.test\r\nSubject: =?iso-8859-1?Q?Gr=FC=DFe?= "
                           "to you\r\n\r\nhello\r\nFREE\tMONEY now\r\n";
// From, To and Subject are absent here but present without text in kEmpty; the pair separates the
// "no line" fields from the "empty" ones.
const std::string kBare = "X-Other: 1\r\n\r\nbody\r\n";
const std::string kEmpty = "From: \r\nTo:\r\nSubject:\r\n\r\nbody\r\n";
const std::string kHtmlOnly = "From: a@b.test\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n<p>cheap pills</p>\r\n";
const std::string kBoth = "From: a@b.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
                          "--b\r\nContent-Type: text/plain\r\n\r\nplain words\r\n"
                          "--b\r\nContent-Type: text/html\r\n\r\n<p>html words</p>\r\n--b--\r\n";

TEST_F(SpamRulesTest, FieldsAgainstMails) {
    // A leading ~ ties the pattern to the start: "~to you" fails although the subject contains
    // these words further on. The closing ~ in "hello~" matches with another line behind it, so it
    // is not bound to the end of the whole text.
    const struct {
        const char* field;
        const char* value;
        const std::string* mail;
        bool match;
    } cases[] = {
        {"from", "joe@example", &kPlain, true},
        {"FROM", "JOE@EXAMPLE", &kPlain, true},  // field and pattern in any case
        {"from", "*", &kBare, true},             // a missing header is the empty text
        {"from", "x", &kBare, false},
        {"subject", "gr\xfc\xdf" "e", &kPlain, true},  // encoded words decoded
        {"subject", "~to you", &kPlain, false},
        {"to", "~amy@", &kPlain, true},
        {"mail:text", "free\\bmoney", &kPlain, true},
        {"mail:text", "hello~", &kPlain, true},
        {"mail:text", "pills", &kHtmlOnly, true},  // no plain part: the HTML one
        {"mail:text", "html words", &kBoth, false},
        {"mail:text", "plain words", &kBoth, true},
        {"novalidaddrfrom", "-", &kPlain, false},
        {"novalidaddrfrom", "-", &kBare, true},
        {"novalidaddrto", "-", &kEmpty, true},
        {"toandfromequal", "-", &kBare, true},  // both missing
        {"toandfromequal", "-", &kPlain, false},
        {"nosubjectline", "-", &kBare, true},
        {"nosubjectline", "-", &kEmpty, false},
        {"emptysubject", "-", &kEmpty, true},
        {"emptysubject", "-", &kPlain, false},
        {"notoline", "-", &kBare, true},
        {"emptyto", "-", &kEmpty, true},
        {"nofromline", "-", &kPlain, false},
        {"emptyfrom", "-", &kEmpty, true},
        {"onlyhtmltext", "-", &kHtmlOnly, true},
        {"onlyhtmltext", "-", &kBoth, false},
        {"onlyhtmltext", "-", &kPlain, false},
        {"nosuchfield", "*", &kPlain, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rule(c.field, c.value, *c.mail), c.match) << c.field << " " << c.value << " on " << *c.mail;
}

// All four cases use the same mail, so the outcome can only come from the envelope arguments. For
// envelop:to one fitting recipient is enough: the second of the two addresses ends in
// @victim.test.
TEST_F(SpamRulesTest, EnvelopeFields) {
    EXPECT_TRUE(Rule("envelop:from", "~bulk@", kPlain, "bulk@spam.test"));
    EXPECT_FALSE(Rule("envelop:from", "~bulk@", kPlain, "amy@example.test"));
    EXPECT_TRUE(Rule("envelop:to", "@victim.test~", kPlain, "", {"a@x.test", "b@victim.test"}));
    EXPECT_FALSE(Rule("envelop:to", "@victim.test~", kPlain, "", {"a@x.test"}));
}

TEST_F(SpamRulesTest, FirstRuleByNameDecidesAndBadScoresAreLeftOut) {
    // The names are out of order on purpose, and "Possible" has a capital to show that scores are
    // read in any case. Expected are 001, 002 and 003 in this order, without 000.
    LoadRules({{"002", "from", "joe", "always"},
               {"001", "subject", "gr", "never"},
               {"000", "from", "joe", "sometimes"},
               {"003", "to", "amy", "Possible"}});
    ASSERT_EQ(list->Count(), 3u);
    EXPECT_EQ(list->At(0)->score, kSpamNever);
    EXPECT_EQ(list->At(1)->score, kSpamAlways);
    EXPECT_EQ(list->At(2)->score, kSpamPossible);
    // A bad score costs only its own rule: the load still succeeds, and the global log names what
    // was dropped.
    EXPECT_NE(GlobalLog().find("Invalid score 'sometimes' specified for spamrule 000"), std::string::npos);
    CMimeMail mail;
    Parse(kPlain, &mail);
    CMyStringListT none;
    const SpamRule* rule = list->FindMatch(mail, "", none);
    ASSERT_NE(rule, nullptr);
    // Rules 002 and 003 fit this mail too, through joe and amy, but 001 comes first and its
    // "never" decides.
    EXPECT_EQ(rule->score, kSpamNever);

    SpamRuleList empty;
    // A null tree is a valid input that means no rules, so the load succeeds and no mail matches.
    EXPECT_TRUE(empty.Load(nullptr));
    EXPECT_EQ(empty.FindMatch(mail, "", none), nullptr);
}

TEST_F(SpamRulesTest, DefaultConfigurationLoads) {
    CCfgTree defaults;
    // The length is passed along, so the text is taken whole without relying on a terminator.
    ASSERT_TRUE(LoadCfg(&defaults, std::string(g_defaultConfigText, g_defaultConfigLength)));
    SmtpSettings settings;
    FString_G error;
    ASSERT_TRUE(settings.Load(&defaults, error)) << error.CStr();
    EXPECT_EQ(settings.ScanSettingsCount(), 2u);
    const MailScanSettings* example = settings.FindScanSettings("example");
    // Addresses are compared: "example" must have settings of its own and not be answered with the
    // default ones.
    ASSERT_NE(example, &settings.DefaultScanSettings());
    ASSERT_EQ(example->spamRules.Count(), 1u);
    EXPECT_TRUE(example->spamRules.At(0)->FieldIs("from"));
    EXPECT_EQ(example->spamRules.At(0)->score, kSpamAlways);
    // These expectations mirror the built-in configuration text, so a change of its routes,
    // greylist timeout or example rule has to be made here as well.
    EXPECT_EQ(settings.RouteCount(), 0u);
    EXPECT_EQ(settings.greylist.timeout, 21600u);
}

}  // namespace
