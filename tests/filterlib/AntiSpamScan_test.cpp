// Antispam scans through the request's read and seek callbacks: the mail
// reader's fields, the nested scan of an attached message, the hits and
// their suppression, the reports of every detail level, and reloads while
// eight threads scan.

#include "filterlib/antispam/AntiSpamApi.h"
#include "filterlib/antispam/AntiSpamMailReader.h"
#include "filterlib/antispam/AntiSpamScanContext.h"
#include "core/sync/WinportStore.h"
#include "core/winport/FileHandles.h"
#include "FilterTestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using filtertest::Writer;

using filtertest::MemoryMail;
using filtertest::ReadMemory;
using filtertest::SeekMemory;

// Builds a request that reads from memory: source carries the mail's address as an integer, and
// the two callbacks work on it. The mail has to stay alive while StartScan reads, and a given
// status word has to live as long as the context, because the result call writes to it too.
// Unnamed members stay zero.
AntiSpamScanRequest Request(MemoryMail* mail, u32 detail, i32* status = nullptr) {
    AntiSpamScanRequest r{};
    r.size = sizeof r;
    r.dns1 = 0;  // no DNS: the checks that need it skip
    r.source = reinterpret_cast<uint64_t>(mail);
    r.read = ReadMemory;
    r.seek = SeekMemory;
    r.status = status;
    r.detailLevel = detail;
    return r;
}

// The points differ from rule to rule, so a total shows which rules were counted. Rule 74 has 20
// points to make a missed suppression obvious, and the last two lines serve the URL tests.
const char kSpamDescription[] = R"(version 9
rule 4 3 EMPTY_SUBJECT
rule 5 1 NESTED_MESSAGE
rule 12 10 UNKNOWN_HOST
rule 32 -7 HAM_WORDS
rule 40 0 _COUNTED_SILENT
rule 41 -5 _LISTED_NEGATIVE
rule 74 20 PRECEDENCE_SUPPRESSED
ruledesc 12 client has no name
ruledesc 32 words of ham
ignoredomain ignored.com
suffix co.uk
)";

// Gives each test an engine of its own. A context from Scan has to be ended by one of the result
// calls or by AntiSpam_Cancel: AntiSpam_Exit waits for open contexts, so one that is left over
// would block TearDown.
class AntiSpamScan : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.path() + "/antispam.sdb";
        ASSERT_TRUE(filtertest::BuildAntiSpamDatabase(kSpamDescription, path, Writer::Tool));
        AntiSpamInitParams params{sizeof params, 0, path.c_str(), nullptr, nullptr, 0, 0};
        handle = AntiSpam_Init(&params);
        ASSERT_NE(handle, reinterpret_cast<void*>(-1));
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a failed SetUp, and one test exits the engine
        // itself. In both cases the handle is -1 and must not be passed on.
        if (handle != reinterpret_cast<void*>(-1))
            AntiSpam_Exit(handle);
    }
    AntiSpamScanContext* Scan(const std::string& text, u32 detail = 1) {
        // Text and position are reset together, because the previous scan left the position
        // wherever its reading stopped. The mail can be reused while an older context is open,
        // since a started context no longer reads from it.
        mail.data = text;
        mail.pos = 0;
        AntiSpamScanRequest r = Request(&mail, detail, &status);
        return static_cast<AntiSpamScanContext*>(AntiSpam_StartScan(handle, &r));
    }
    vxtest::TempDir dir;
    std::string path;
    void* handle = reinterpret_cast<void*>(-1);
    MemoryMail mail;
    i32 status = 0;
};

// The lines up to END-POSTVELD-HEADER are the envelope block in front of the mail; the message
// follows. The values hold traps on purpose: mixed case, a recipient that is no address, two
// recipients in To, and text behind the Message-Id.
const char kSpooled[] =
    "MAIL-FROM:<Sender@Example.COM>\r\n"
    "RCPT-TO:not an address\r\n"
    "RCPT-TO:<First@Example.net>\r\n"
    "RCPT-TO:<second@example.net>\r\n"
    "FROM-HOST-IP:192.0.2.25\r\n"
    "FROM-HOST-NAME:mx.example.com\r\n"
    "SPF-QUERY:3\r\n"
    "END-POSTVELD-HEADER:\r\n"
    "Received: from helo.example (mx.example.com [192.0.2.25]) by gw with SMTP; Tue, 3 Mar 2026 10:00:00 +0000\r\n"
    "Received: from inner by helo with Microsoft Exchange Server; Tue, 3 Mar 2026 09:00:00 +0000\r\n"
    "From: \"Alice A.\" <Alice@Example.com>\r\n"
    "To: Bob <bob@example.net>, carol@example.net\r\n"
    "Reply-To: replies@example.org\r\n"
    "Subject: =?utf-8?q?Caf=C3=A9_offer?=\r\n"
    "Message-Id:   <abc@example.com> trailing\r\n"
    "Date: Tue, 3 Mar 2026 08:00:00 +0000\r\n"
    "X-Mailer: Microsoft Outlook Express 6.00.2900.5512\r\n"
    "X-MimeOLE: Produced By Microsoft MimeOLE V6.00.2900.5579\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "plain words\r\n"
    "--b1\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<html><body><p>Hello &amp; welcome</p></body></html>\r\n"
    "--b1--\r\n";

TEST_F(AntiSpamScan, ReadsHeaderBlockAddressesBodiesAndMailer) {
    AntiSpamScanContext* ctx = Scan(kSpooled);
    ASSERT_NE(ctx, nullptr);
    // 1100 is the status once the scan has started successfully; the result call later changes it
    // to 1140.
    EXPECT_EQ(status, 1100);
    EXPECT_TRUE(ctx->envelopeSender.valid);
    // Addresses are stored in lower case and without the angle brackets, whatever the mail's
    // spelling.
    EXPECT_STREQ(ctx->envelopeSender.address, "sender@example.com");
    // The first recipient line does not parse: the next valid one counts.
    EXPECT_STREQ(ctx->envelopeRecipient.address, "first@example.net");
    EXPECT_STREQ(ctx->clientAddressText, "192.0.2.25");
    // Kept in network order, exactly as inet_addr returns it.
    EXPECT_EQ(ctx->clientAddress, inet_addr("192.0.2.25"));
    EXPECT_STREQ(ctx->clientName, "mx.example.com");
    EXPECT_EQ(ctx->spfResult, 3u);
    EXPECT_STREQ(ctx->subject, "Caf\xC3\xA9 offer");
    // The length counts bytes of the decoded text, not characters: the accented letter takes two,
    // which makes 11.
    EXPECT_EQ(ctx->subjectLength, std::strlen("Caf\xC3\xA9 offer"));
    EXPECT_STREQ(ctx->fromAddress.address, "alice@example.com");
    EXPECT_STREQ(ctx->fromAddress.domain, "example.com");
    EXPECT_STREQ(ctx->fromName, "Alice A.");
    // Just the first address of the To header is kept; the second one is dropped.
    EXPECT_STREQ(ctx->toAddress.address, "bob@example.net");
    EXPECT_STREQ(ctx->replyTo.address, "replies@example.org");
    // Leading blanks are skipped and the value ends at the closing bracket, so " trailing" is
    // lost.
    EXPECT_STREQ(ctx->messageId, "<abc@example.com>");
    // The HTML part is preferred; its rendered text is kept beside it.
    EXPECT_NE(std::strstr(ctx->bodyText, "<p>Hello &amp; welcome</p>"), nullptr) << ctx->bodyText;
    ASSERT_NE(ctx->renderedText, nullptr);
    // bodyText keeps the markup and "&amp;" as they were sent, while the rendered text has the
    // entity resolved. Checks on visible words need the second one.
    EXPECT_NE(std::strstr(ctx->renderedText, "Hello & welcome"), nullptr) << ctx->renderedText;
    EXPECT_NE(ctx->dateTime, 0u);
    EXPECT_NE(ctx->receivedTime, 0u);
    // Both Received lines, at 10:00 and 09:00, are later than the Date header's 08:00.
    EXPECT_GT(ctx->receivedTime, ctx->dateTime);
    // Set by the second Received line, so the flag does not depend on the topmost one alone.
    EXPECT_TRUE(ctx->exchangeServer);
    EXPECT_FALSE(ctx->httpReceived);
    EXPECT_TRUE(ctx->hasMailer);
    EXPECT_TRUE(ctx->outlookExpress);
    EXPECT_EQ(ctx->mailerVersion, 6000029005512ull);
    EXPECT_EQ(ctx->mimeOleVersion, 6000029005579ull);
    // The parsed mail is gone once StartScan returns. The context works from its own copies, and
    // code running later must not reach for these two pointers.
    EXPECT_EQ(ctx->mail, nullptr);
    EXPECT_EQ(ctx->bodyPart, nullptr);
    // Ends a context whose result is not wanted. A context that went through a result call must
    // not be cancelled as well.
    AntiSpam_Cancel(ctx);
}

std::vector<std::string> Urls(const AntiSpamScanContext* ctx) {
    std::vector<std::string> urls;
    for (u64 i = 0; i < ctx->urls.Count(); ++i)
        urls.push_back(ctx->urls[i].text);
    return urls;
}

std::vector<std::string> UrlDomains(const AntiSpamScanContext* ctx) {
    std::vector<std::string> domains;
    for (u64 i = 0; i < ctx->urlDomains.Count(); ++i)
        domains.push_back(ctx->urlDomains[i]);
    return domains;
}

TEST_F(AntiSpamScan, CollectsUrlHosts) {
    AntiSpamScanContext* ctx = Scan("Subject: links\r\n\r\n"
                                    "Visit HTTPS://WWW.Shop.Example.COM/path and http://192.0.2.7:80/x\r\n"
                                    "or www.bare-name.net, mail me at someone@mailer.org.\r\n"
                                    "a.b.c.shop.co.uk www.ignored.com sub.notld.zzzq fax.nr\r\n");
    ASSERT_NE(ctx, nullptr);
    // The list is sorted, not in order of appearance. Scheme, port and path are cut off and case
    // is folded. The mail address's domain, the ignored domain, sub.notld.zzzq and fax.nr yield
    // nothing.
    EXPECT_EQ(Urls(ctx), (std::vector<std::string>{"192.0.2.7", "a.b.c.shop.co.uk", "www.bare-name.net",
                                                   "www.shop.example.com"}));
    for (u64 i = 0; i < ctx->urls.Count(); ++i)
        EXPECT_EQ(ctx->urls[i].address, std::string(ctx->urls[i].text) == "192.0.2.7" ? inet_addr("192.0.2.7") : 0u);
    // The numeric host has no registered domain. The suffix line of the database makes
    // a.b.c.shop.co.uk count as shop.co.uk and not as co.uk.
    EXPECT_EQ(UrlDomains(ctx), (std::vector<std::string>{"bare-name.net", "example.com", "shop.co.uk"}));
    AntiSpam_Cancel(ctx);

    // HREF targets of an HTML body; the rendered text is scanned for names.
    ctx = Scan("Subject: h\r\nContent-Type: text/html\r\n\r\n"
               "<a href=\"promo.example.net/x\">click</a> <b>text.example.org</b>\r\n");
    // The link target counts although it has no scheme. The second host stands in plain text
    // between tags and comes from the rendered text.
    EXPECT_EQ(Urls(ctx), (std::vector<std::string>{"promo.example.net", "text.example.org"}));
    AntiSpam_Cancel(ctx);

    // A short text with blank-dot-blank spells an address.
    ctx = Scan("Subject: s\r\n\r\n1 . 2 . 3 . 4\r\n");
    EXPECT_EQ(Urls(ctx), (std::vector<std::string>{"1.2.3.4"}));
    EXPECT_TRUE(UrlDomains(ctx).empty());
    AntiSpam_Cancel(ctx);

    // The set stops growing at 32 hosts (each step adds at most one more).
    std::string many = "Subject: many\r\n\r\n";
    // Sixty different hosts, well beyond the limit, so the set has to stop because of its size and
    // not for lack of input.
    for (int i = 0; i < 60; ++i)
        many += "http://host" + std::to_string(i) + ".example.com/ ";
    ctx = Scan(many + "\r\n");
    EXPECT_GE(ctx->urls.Count(), 32u);
    EXPECT_LE(ctx->urls.Count(), 34u);
    AntiSpam_Cancel(ctx);
}

TEST(AntiSpamMailReader, DottedVersionNumbers) {
    struct Case {
        const char* text;
        unsigned long long value;
    };
    // Each further part multiplies the value so far by 10000 and is added: 12.0.6 goes 12, 120000,
    // 1200000006. Four parts need 64 bits. Leading blanks are skipped, reading stops at the first
    // part without digits, so "3.x" stays 3, and an empty text gives 0.
    const Case cases[] = {{"6.00.2900.5512", 6000029005512ull}, {" \t12.0.6", 1200000006ull},
                          {"7", 7}, {"3.x", 3}, {"", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(DottedVersionNumber(c.text), c.value) << "\"" << c.text << "\"";
}

// Wraps a message as the second part of a mixed mail, behind a short text part. The type can be
// replaced to test which content types start a nested scan.
std::string Attached(const std::string& inner, const std::string& type = "message/rfc822") {
    return "From: outer@example.com\r\nSubject: outer\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
           "--o\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
           "--o\r\nContent-Type: " + type + "\r\n\r\n" + inner + "\r\n--o--\r\n";
}

TEST_F(AntiSpamScan, NestedMessageIsScannedOnceAndOneLevelDeep) {
    const std::string inner = "From: inner@example.com\r\nSubject: inner one\r\n\r\ninner body\r\n";
    AntiSpamScanContext* ctx = Scan(Attached(inner));
    ASSERT_NE(ctx, nullptr);
    // The outer scan gets the hit for rule 5, while the attached message has a complete context of
    // its own with subject, body and hits.
    EXPECT_TRUE(ctx->hits.IsHit(5));
    ASSERT_NE(ctx->nested, nullptr);
    EXPECT_EQ(ctx->nested->depth, 1u);
    EXPECT_STREQ(ctx->nested->subject, "inner one");
    EXPECT_STREQ(ctx->nested->bodyText, "inner body\r\n");
    EXPECT_NE(ctx->nested->request.flags & kAntiSpamNestedScan, 0u);
    // The nested scan runs on a request of its own, marked with the nested flag and set to relay
    // mode 1, so its checks can tell that this mail did not arrive by itself.
    EXPECT_EQ(ctx->nested->request.relayMode, 1u);
    // Cancelling the outer context is enough; the nested one belongs to it and is not ended
    // separately.
    AntiSpam_Cancel(ctx);

    // A message inside the attached one is not scanned again.
    ctx = Scan(Attached(Attached(inner)));
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->nested, nullptr);
    EXPECT_STREQ(ctx->nested->subject, "outer");
    // The limit is one level: the attached mail has an attachment too, but gets neither a further
    // context nor the hit for rule 5.
    EXPECT_EQ(ctx->nested->nested, nullptr);
    EXPECT_FALSE(ctx->nested->hits.IsHit(5));
    AntiSpam_Cancel(ctx);

    // Headers-only attachments count as well; other types do not.
    for (const char* type : {"text/rfc822-headers", "Message/RFC822-Headers"}) {
        // The second spelling shows that the content type is compared without regard to case.
        ctx = Scan(Attached(inner, type));
        EXPECT_NE(ctx->nested, nullptr) << type;
        AntiSpam_Cancel(ctx);
    }
    ctx = Scan(Attached(inner, "text/plain"));
    EXPECT_EQ(ctx->nested, nullptr);
    EXPECT_FALSE(ctx->hits.IsHit(5));
    AntiSpam_Cancel(ctx);
}

// Fixture mails of every shape through the callbacks: each scan finishes,
// reads what it can, and reports the expected names and total.
TEST_F(AntiSpamScan, FixtureMails) {
    // A null subject means that it is not compared, which the overlong subject uses. Names and
    // total are exact, so a heuristic that newly hits one of these mails fails its case.
    struct Case {
        const char* name;
        std::string mail;
        const char* subject;
        const char* names;
        i32 total;
    };
    const std::string big(200000, 'a');
    const std::vector<Case> cases = {
        {"plain", "Subject: hi\r\n\r\nbody\r\n", "hi", "", 0},
        // No Subject: the header heuristics hit rule 4.
        {"empty", "", "", "EMPTY_SUBJECT", 3},
        {"only headers", "Subject: x\r\nFrom: a@b.com\r\n", "x", "", 0},
        {"no header block end", "MAIL-FROM:<a@b.com>\r\nSubject: y\r\n\r\nz\r\n", "y", "", 0},
        {"bare LF", "Subject: lf\n\nbody\n", "lf", "", 0},
        {"binary", std::string("\0\xff\xfe\x01Subject\0:\r\n\r\n", 16), "", "EMPTY_SUBJECT", 3},
        {"attached message", Attached("Subject: in\r\n\r\nx\r\n"), "outer", "NESTED_MESSAGE", 1},
        {"two attached", "Subject: two\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
                         "--q\r\nContent-Type: message/rfc822\r\n\r\nSubject: one\r\n\r\n1\r\n"
                         "--q\r\nContent-Type: message/rfc822\r\n\r\nSubject: two\r\n\r\n2\r\n--q--\r\n",
         "two", "NESTED_MESSAGE", 1},
        {"unterminated multipart", "Subject: u\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\n"
                                   "Content-Type: text/plain\r\n\r\nnever closed",
         "u", "", 0},
        {"no boundary", "Subject: nb\r\nContent-Type: multipart/mixed\r\n\r\n--x\r\nbody\r\n", "nb", "", 0},
        {"base64 body", "Subject: b64\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8gd29ybGQ=\r\n", "b64",
         "", 0},
        {"quoted-printable", "Subject: qp\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nsoft=\r\nbreak=3D\r\n",
         "qp", "", 0},
        {"long body", "Subject: long\r\n\r\n" + big + "\r\n", "long", "", 0},
        {"long subject", "Subject: " + big.substr(0, 5000) + "\r\n\r\nx\r\n", nullptr, "", 0},
        {"folded subject", "Subject: one\r\n two\r\n\r\nx\r\n", "one two", "", 0},
        {"encoded subject", "Subject: =?iso-8859-1?q?gr=FC=DFe?=\r\n\r\nx\r\n", "gr\xFC\xDF" "e", "", 0},
        {"precedence", "Precedence: list\r\nSubject: p\r\n\r\nx\r\n", "p", "", 0},
        {"html only", "Subject: h\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n", "h", "", 0},
        {"deep nesting", [] {
             std::string m = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
             // Opens 59 more multiparts inside the first, b1 to b59, and closes none of them, so
             // the parser meets deep nesting and missing end boundaries together.
             for (int i = 1; i < 60; ++i)
                 m += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
                      std::to_string(i) + "\r\n\r\n";
             return m + "--b59\r\n\r\nleaf\r\n";
         }(),
         "deep", "", 0},
        {"attachment only", "Subject: a\r\nContent-Type: application/pdf; name=x.pdf\r\n"
                            "Content-Disposition: attachment\r\n\r\n%PDF-1.4 http://pdf.example.com/\r\n",
         "a", "", 0},
    };
    for (const Case& c : cases) {
        // Cleared because the previous case left 1140 here; 1100 then has to come from this scan.
        status = 0;
        AntiSpamScanContext* ctx = Scan(c.mail, 1);
        ASSERT_NE(ctx, nullptr) << c.name;
        EXPECT_EQ(status, 1100) << c.name;
        if (c.subject != nullptr) {
            EXPECT_STREQ(ctx->subject, c.subject) << c.name;
        }
        char buffer[4095];
        EXPECT_EQ(AntiSpam_GetResult(ctx, buffer, sizeof buffer), c.total) << c.name;
        EXPECT_STREQ(buffer, c.names) << c.name;
        EXPECT_EQ(status, 1140) << c.name;

        // The result call above ended its context, so the HTML report needs a new scan. Detail
        // level 2 is what adds the content preview.
        ctx = Scan(c.mail, 2);
        EXPECT_EQ(AntiSpam_GetResultHtml(ctx, buffer, sizeof buffer), c.total) << c.name;
        // rfind with position 0 matches at the very beginning or not at all, which makes this a
        // test for the prefix.
        EXPECT_EQ(std::string(buffer).rfind("<p>Content preview: ", 0), 0u) << c.name;
        EXPECT_NE(std::strstr(buffer, "</table>"), nullptr) << c.name;
    }
}

TEST_F(AntiSpamScan, NestedHitsMergeExceptMessageOnlyRules) {
    AntiSpamScanContext* ctx = Scan(Attached("Subject:\r\n\r\nx\r\n"));
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->nested, nullptr);
    // The hits are put into the nested context directly, so the test does not depend on which
    // heuristics fire. They reach the outer result when it is computed.
    ctx->nested->hits.Hit(4, nullptr);
    ctx->nested->hits.Hit(32, nullptr);
    char buffer[256];
    // 5 (1 point) of the outer scan plus 32 (-7) of the nested one; 4 stays out.
    EXPECT_EQ(AntiSpam_GetResult(ctx, buffer, sizeof buffer), -6);
    std::string names = buffer;
    EXPECT_NE(names.find("HAM_WORDS"), std::string::npos) << names;
    EXPECT_NE(names.find("NESTED_MESSAGE"), std::string::npos) << names;
    EXPECT_EQ(names.find("EMPTY_SUBJECT"), std::string::npos) << names;
}

TEST_F(AntiSpamScan, PrecedenceSuppressesItsRules) {
    AntiSpamScanContext* ctx = Scan("Precedence: bulk\r\nSubject: list\r\n\r\nbody\r\n");
    ASSERT_NE(ctx, nullptr);
    for (u32 rule : {74u, 918u, 8u, 905u}) {
        // The suppression came with the Precedence header during the scan, and these hits come
        // later. They are refused as well, so suppressing a rule blocks it for the rest of the
        // scan and does not just delete an earlier hit.
        ctx->hits.Hit(rule, "late");
        EXPECT_FALSE(ctx->hits.IsHit(rule)) << rule;
    }
    ctx->hits.Hit(12, nullptr);
    char buffer[64];
    // Rule 12 is not affected and gives 10; a surviving hit of rule 74 would raise the total to
    // 30.
    EXPECT_EQ(AntiSpam_GetResult(ctx, buffer, sizeof buffer), 10);
    EXPECT_STREQ(buffer, "UNKNOWN_HOST");
}

TEST_F(AntiSpamScan, PointsAndNameListOfDefinedRules) {
    AntiSpamScanContext* ctx = Scan("Subject: s\r\n\r\nb\r\n");
    ctx->hits.Hit(12, nullptr);
    // A hit of a rule that the database does not define is accepted but brings neither points nor
    // a name.
    ctx->hits.Hit(5000, "undefined");
    char buffer[64];
    EXPECT_EQ(AntiSpam_GetResult(ctx, buffer, sizeof buffer), 10);
    EXPECT_STREQ(buffer, "UNKNOWN_HOST");

    // "_" names with 0 points count but are not listed; with points they are.
    ctx = Scan("Subject: s\r\n\r\nb\r\n");
    ctx->hits.Hit(40, nullptr);
    ctx->hits.Hit(41, nullptr);
    // 0 - 5 = -5: rule 40 is counted but has no points and stays out of the list, while rule 41
    // has the same kind of name and is listed because of its points.
    EXPECT_EQ(AntiSpam_GetResult(ctx, buffer, sizeof buffer), -5);
    EXPECT_STREQ(buffer, "_LISTED_NEGATIVE");

    // Length 0 and a null buffer write nothing and return the same total.
    ctx = Scan("Subject: s\r\n\r\nb\r\n");
    ctx->hits.Hit(12, nullptr);
    ctx->hits.Hit(32, nullptr);
    std::strcpy(buffer, "untouched");
    // 10 - 7 = 3. The total does not depend on the buffer, so a caller can ask for the points
    // alone.
    EXPECT_EQ(AntiSpam_GetResult(ctx, buffer, 0), 3);
    EXPECT_STREQ(buffer, "untouched");
    ctx = Scan("Subject: s\r\n\r\nb\r\n");
    ctx->hits.Hit(12, nullptr);
    EXPECT_EQ(AntiSpam_GetResultHtml(ctx, nullptr, 100), 10);

    // A later hit of the same rule replaces its text; suppression removes it.
    ctx = Scan("Subject: s\r\n\r\nb\r\n");
    ctx->hits.Hit(12, "first");
    ctx->hits.Hit(12, "second");
    EXPECT_STREQ(ctx->hits.Text(12), "second");
    // With a false condition nothing is recorded, and the text of a rule that was not hit reads as
    // an empty string, not as null. The true condition below formats and stores it.
    ctx->hits.HitFormatted(false, 32, "%d", 7);
    EXPECT_STREQ(ctx->hits.Text(32), "");
    ctx->hits.HitFormatted(true, 32, "n=%d", 7);
    EXPECT_STREQ(ctx->hits.Text(32), "n=7");
    ctx->hits.Suppress(12);
    EXPECT_FALSE(ctx->hits.IsHit(12));
    AntiSpam_Cancel(ctx);
}

TEST_F(AntiSpamScan, FullTextReport) {
    std::string subject(100, 's');
    // Markup characters at the start of the subject show that the plain text report prints them
    // unescaped, unlike the HTML report.
    subject.replace(0, 4, "A<&\"");
    AntiSpamScanContext* ctx = Scan("Subject: " + subject + "\r\n\r\nline one\r\nline two\r\n", 2);
    ctx->hits.Hit(12, "no PTR");
    char buffer[1024];
    EXPECT_EQ(AntiSpam_GetResult(ctx, buffer, sizeof buffer), 10);
    char want[512];
    // The preview takes 59 characters of the subject and joins the body's lines, each line end
    // becoming a blank. A rule line follows: points right-aligned in 5 columns, the name padded to
    // 22 and the description to 48, then the text of the hit.
    std::snprintf(want, sizeof want, "Content preview: %s\n  line one line two \n\n%5d %-22s %-48s no PTR",
                  subject.substr(0, 59).c_str(), 10, "UNKNOWN_HOST", "client has no name");
    EXPECT_STREQ(buffer, want);

    // A small buffer cuts the text and stays terminated.
    ctx = Scan("Subject: " + subject + "\r\n\r\nbody\r\n", 2);
    ctx->hits.Hit(12, nullptr);
    char small[30];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(AntiSpam_GetResult(ctx, small, sizeof small), 10);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    // 29 characters and the terminator fill the 30 bytes: 17 of "Content preview: " and 12 of the
    // subject. The cut does not change the total.
    EXPECT_EQ(std::string(small), std::string("Content preview: " + subject).substr(0, 29));
}

TEST_F(AntiSpamScan, HtmlReportEscapesAndKeepsTableEnd) {
    AntiSpamScanContext* ctx = Scan("Subject: a<b & \"c\">\r\n\r\nbody\r\n", 2);
    ctx->hits.Hit(12, nullptr);
    char buffer[1024];
    EXPECT_EQ(AntiSpam_GetResultHtml(ctx, buffer, sizeof buffer), 10);
    // The four markup characters of the subject are escaped so that mail text cannot alter the
    // report's table. The last cell is empty because the hit was made without a text.
    EXPECT_STREQ(buffer, "<p>Content preview: a&lt;b &amp; &quot;c&quot;&gt;<br>body </p><table>"
                         "<tr><td>10</td><td>UNKNOWN_HOST</td><td>client has no name</td><td></td></tr></table>");

    // 200 bytes: rows that do not fit are left out, "</table>" stays.
    ctx = Scan("Subject: x\r\n\r\nbody\r\n", 2);
    for (u32 rule : {4u, 5u, 12u, 32u, 41u})
        ctx->hits.Hit(rule, "a hit text that takes some room");
    char small[200];
    // The sum is 2 and takes in all five hits, including those whose rows did not fit into the
    // buffer.
    EXPECT_EQ(AntiSpam_GetResultHtml(ctx, small, sizeof small), 3 + 1 + 10 - 7 - 5);
    std::string html = small;
    EXPECT_LT(html.size(), sizeof small);
    // The closing tag is 8 characters long. Room for it has to be kept while rows are added, or a
    // full buffer would leave the table open.
    EXPECT_EQ(html.substr(html.size() - 8), "</table>") << html;
    EXPECT_NE(html.find("<tr>"), std::string::npos) << html;
}

// The engine passes back the context pointer from the init parameters, here the test's vector, so
// the vector has to outlive the engine. Each entry is the level, a blank and the formatted text,
// cut at 511 characters. There is no lock, so it suits tests that scan on one thread.
void CollectLog(void* context, uint32_t level, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(level) + " " + line);
}

TEST_F(AntiSpamScan, LogsThroughTheCallback) {
    std::vector<std::string> lines;
    // The fixture's engine was made without a callback, and the callback is given at init, so this
    // test needs an engine of its own on the same database.
    AntiSpamInitParams params{sizeof params, 0, path.c_str(), CollectLog, &lines, 0, 0};
    void* logged = AntiSpam_Init(&params);
    ASSERT_NE(logged, reinterpret_cast<void*>(-1));
    MemoryMail m{Attached("Subject: in\r\n\r\nsee http://www.ignored.com/ and http://a.shop.co.uk/\r\n"), 0};
    AntiSpamScanRequest r = Request(&m, 1);
    AntiSpam_Cancel(AntiSpam_StartScan(logged, &r));
    AntiSpam_Exit(logged);
    auto has = [&](const std::string& want) {
        // Compares whole lines, so level, wording and the odd spacing of the log formats are all
        // fixed by the expectations below.
        for (const std::string& l : lines)
            if (l == want)
                return true;
        return false;
    };
    EXPECT_TRUE(has("3840 start scanning message/rfc822"));
    EXPECT_TRUE(has("3840 mailparser: ignore domain www.ignored.com"));
    EXPECT_TRUE(has("3840 mailparser: url a.shop.co.uk tld:shop.co.uk 0.0.0.0"));
    // This mail has no envelope lines and no To or Reply-To header, so the line is written with
    // those values empty.
    EXPECT_TRUE(has("61440 from: outer@example.com, reply-to: , to1: ,envfrom , envto1: "));
}

// A small PDF with a link annotation and an RTF text with a field link.
const char kPdf[] =
    "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"
    "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R] >> endobj\n"
    "4 0 obj << /Type /Annot /Subtype /Link /Rect [0 0 100 20]"
    " /A << /S /URI /URI (http://Pdf-Link.Example.com/claim) >> >> endobj\n"
    "trailer << /Root 1 0 R >>\n%%EOF\n";
// The address stands in the field's instruction and the visible text is just "here", so it is
// found by reading the field and not by searching the displayed text.
const char kRtf[] = "{\\rtf1\\ansi {\\field{\\*\\fldinst HYPERLINK \"https://rtf-link.example.org/x\"}"
                    "{\\fldrslt here}}}\n";

// Three bytes become four digits, with "=" for the missing ones: a lone "A" is 0x410000, which
// gives digits 16 and 16 and so "QQ==".
std::string Base64(const std::string& in) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // The cast to u8 keeps bytes from 0x80 up, such as those in the PDF's second line, from
        // being sign-extended into the upper bits.
        u32 v = static_cast<u8>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<u8>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<u8>(in[i + 2]);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kDigits[v & 63] : '=';
        // i grows by 3, so the condition holds at the 19th group of a line: 19 * 4 = 76
        // characters, the longest line MIME allows for base64.
        if (i % 57 == 54) out += "\r\n";
    }
    return out + "\r\n";
}

// A multipart/mixed mail of the given parts (headers, then body).
std::string MixedMail(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string text = "Subject: document\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n";
    // The headers of a part must end with their own line break; the one added here makes the blank
    // line before the body. Without it the body would be read as headers.
    for (const auto& part : parts) text += "--m1\r\n" + part.first + "\r\n" + part.second + "\r\n";
    return text + "--m1--\r\n";
}

// Returns a part in the form MixedMail expects, headers with a closing line break and then the
// encoded body. The name is given in both headers, as mail programs commonly do.
std::pair<std::string, std::string> Attachment(const std::string& type, const std::string& name,
                                               const std::string& content) {
    return {"Content-Type: " + type + "; name=\"" + name + "\"\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"" + name + "\"\r\n",
            Base64(content)};
}

// Without a text part, the links of the first attachment count when it is
// a PDF or an RTF text; with a text part, or behind another attachment,
// they do not.
TEST_F(AntiSpamScan, LinksOfAPdfOrRtfAttachment) {
    const std::string pdf(kPdf, sizeof kPdf - 1);
    struct Case {
        const char* name;
        std::string mail;
        std::vector<std::string> urls;
    };
    // The PDF sent as application/octet-stream named x.bin still gives its link, and the plain
    // text labelled application/pdf gives none: the content decides, not the declared type. An
    // HTML part does not count as a text part, so the links of both are collected.
    const Case cases[] = {
        {"pdf alone", MixedMail({Attachment("application/pdf", "offer.pdf", pdf)}), {"pdf-link.example.com"}},
        {"rtf alone", MixedMail({Attachment("application/rtf", "offer.rtf", kRtf)}), {"rtf-link.example.org"}},
        {"pdf behind html",
         MixedMail({{"Content-Type: text/html\r\n", "<p>see <b>www.html-side.net</b></p>"},
                    Attachment("application/octet-stream", "x.bin", pdf)}),
         {"pdf-link.example.com", "www.html-side.net"}},
        {"pdf with a text part",
         MixedMail({{"Content-Type: text/plain\r\n", "plain words"}, Attachment("application/pdf", "offer.pdf", pdf)}),
         {}},
        {"pdf second", MixedMail({Attachment("text/plain", "notes.txt", "no links"),
                                  Attachment("application/pdf", "offer.pdf", pdf)}),
         {}},
        {"not a pdf", MixedMail({Attachment("application/pdf", "fake.pdf", "http://fake-pdf.example.com/")}), {}},
    };
    for (const Case& c : cases) {
        AntiSpamScanContext* ctx = Scan(c.mail);
        ASSERT_NE(ctx, nullptr) << c.name;
        EXPECT_EQ(Urls(ctx), c.urls) << c.name;
        AntiSpam_Cancel(ctx);
    }
}

// One "att:" line per leaf part: name, type, decoded size, transfer
// encoding, Content-Type and CRC.
TEST_F(AntiSpamScan, LogsEveryLeafPart) {
    std::vector<std::string> lines;
    AntiSpamInitParams params{sizeof params, 0, path.c_str(), CollectLog, &lines, 0, 0};
    void* logged = AntiSpam_Init(&params);
    ASSERT_NE(logged, reinterpret_cast<void*>(-1));
    const std::string pdf(kPdf, sizeof kPdf - 1);
    MemoryMail m{MixedMail({{"Content-Type: text/html\r\n", "<p>hi</p>"},
                            Attachment("application/pdf", "offer.pdf", pdf)}),
                 0};
    AntiSpamScanRequest r = Request(&m, 1);
    AntiSpam_Cancel(AntiSpam_StartScan(logged, &r));
    AntiSpam_Exit(logged);
    std::vector<std::string> parts;
    for (const std::string& l : lines)
        if (l.rfind("3840 att: ", 0) == 0) parts.push_back(l);
    // The multipart container gets no line of its own, so the HTML part and the attachment make
    // exactly two.
    ASSERT_EQ(parts.size(), 2u);
    // Type, size and encoding numbers and the CRC are left open as patterns; the fixed text around
    // them, including its uneven blanks, has to match exactly.
    const std::regex html(R"(3840 att: name = , type = \d+, size = \d+, encoding = \d+,content-type = text/html , crc  = [0-9A-F]{8} )");
    EXPECT_TRUE(std::regex_match(parts[0], html)) << parts[0];
    // The size is that of the decoded document, not of the longer base64 text in the mail.
    const std::string head = "3840 att: name = offer.pdf, type = Adobe Acrobat Document, size = " +
                             std::to_string(pdf.size()) + ", encoding = ";
    EXPECT_EQ(parts[1].rfind(head, 0), 0u) << parts[1];
    EXPECT_NE(parts[1].find(",content-type = application/pdf , crc  = "), std::string::npos) << parts[1];
}

TEST_F(AntiSpamScan, ExitWaitsForRunningScans) {
    MemoryMail m{"Subject: s\r\n\r\nb\r\n", 0};
    AntiSpamScanRequest r = Request(&m, 1);
    auto* ctx = static_cast<AntiSpamScanContext*>(AntiSpam_StartScan(handle, &r));
    ASSERT_NE(ctx, nullptr);
    AntiSpamEngine* engine = ctx->engine;
    // The open context is counted as one use of the engine, and this count is what Exit waits for.
    EXPECT_EQ(engine->InUse(), 1);
    std::atomic<bool> exited{false};
    std::thread exiter([&] {
        AntiSpam_Exit(handle);
        exited = true;
    });
    // The context still reads the engine's tables while Exit waits.
    ctx->hits.Hit(12, nullptr);
    char buffer[64];
    // Fetching the result ends the context and with it the last use of the engine, which lets Exit
    // finish. Joining the thread before this call would block for good.
    EXPECT_EQ(AntiSpam_GetResult(ctx, buffer, sizeof buffer), 10);
    EXPECT_STREQ(buffer, "UNKNOWN_HOST");
    exiter.join();
    EXPECT_TRUE(exited.load());
    // The engine is gone; -1 keeps TearDown from exiting the same handle a second time.
    handle = reinterpret_cast<void*>(-1);
}

TEST_F(AntiSpamScan, ReadsAFileHandleWithoutCallbacks) {
    std::string file = dir.path() + "/mail.eml";
    filtertest::WriteText(file, kSpooled);
    HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    AntiSpamScanRequest r{};
    r.size = sizeof r;
    // The read and seek callbacks are left null, and in that case source is taken as a file handle
    // instead of a callback argument.
    r.source = reinterpret_cast<uint64_t>(h);
    auto* ctx = static_cast<AntiSpamScanContext*>(AntiSpam_StartScan(handle, &r));
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(ctx->envelopeSender.address, "sender@example.com");
    EXPECT_STREQ(ctx->messageId, "<abc@example.com>");
    AntiSpam_Cancel(ctx);
    // The handle stays the caller's.
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(AntiSpamScan, ShortRequestAndUnparsableMail) {
    // A request of 40 bytes: everything behind is zero (own status word,
    // detail level 0: the buffer is only emptied).
    MemoryMail m{"\r\n\r\n\x01\x02 not a mail", 0};
    AntiSpamScanRequest r = Request(&m, 2, &status);
    // The request carries a status pointer and detail level 2, but both lie behind the first 40
    // bytes. The reduced size makes the engine treat them as not given.
    r.size = 40;
    status = 0;
    auto* ctx = static_cast<AntiSpamScanContext*>(AntiSpam_StartScan(handle, &r));
    ASSERT_NE(ctx, nullptr);
    // The caller's word stays untouched, and the status goes into the context's own word instead.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ctx->ownStatus, 1100);
    EXPECT_EQ(ctx->request.detailLevel, 0u);
    EXPECT_STREQ(ctx->subject, "");
    ctx->hits.Hit(12, nullptr);
    char buffer[64] = "untouched";
    // 10 for the hit made here, 3 for the empty Subject.
    EXPECT_EQ(AntiSpam_GetResult(ctx, buffer, sizeof buffer), 13);
    // At detail level 0 the old contents are replaced by an empty string, while the total is still
    // returned.
    EXPECT_STREQ(buffer, "");
}

TEST_F(AntiSpamScan, ReloadWhileEightThreadsScan) {
    std::atomic<bool> stop{false};
    std::atomic<int> scans{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread has its own mail, because the callbacks move its read position. Failures are
        // counted and checked after the joins. The total has to be 1, from rule 5 alone, whichever
        // engine a scan happened to get.
        threads.emplace_back([&] {
            MemoryMail m;
            while (!stop.load()) {
                m.data = Attached("Subject: inner\r\n\r\nx\r\n");
                m.pos = 0;
                AntiSpamScanRequest r = Request(&m, 1);
                void* ctx = AntiSpam_StartScan(handle, &r);
                char buffer[128];
                if (AntiSpam_GetResult(ctx, buffer, sizeof buffer) != 1 || std::strcmp(buffer, "NESTED_MESSAGE") != 0)
                    ++wrong;
                ++scans;
            }
        });
    }
    for (int i = 0; i < 5; ++i) {
        // Waits for 4, 8, 12, 16 and 20 finished scans before the successive reloads, so they are
        // spread over running scans and do not all come before the threads get going.
        while (scans.load() < 4 * (i + 1))
            std::this_thread::yield();
        EXPECT_EQ(AntiSpam_Reload(handle), 0);
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);

    // A context of the old engine stays usable while a reload waits for
    // it; the reload ends as soon as it is finished.
    MemoryMail m{Attached("Subject: s\r\n\r\nb\r\n"), 0};
    AntiSpamScanRequest r = Request(&m, 1);
    void* open = AntiSpam_StartScan(handle, &r);
    // -100 differs from the results seen for Reload, so a value that was not written would be
    // noticed.
    std::atomic<int> reloaded{-100};
    std::thread reloader([&] { reloaded = AntiSpam_Reload(handle); });
    char buffer[64];
    // This call has to come before the join: it ends the context that the reload may be waiting
    // for, and joining first would leave both sides waiting.
    EXPECT_EQ(AntiSpam_GetResult(open, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "NESTED_MESSAGE");
    reloader.join();
    EXPECT_EQ(reloaded.load(), 0);
}

} // namespace
