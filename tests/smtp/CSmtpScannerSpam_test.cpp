// The spam check of the mail scanning core against the filter library's
// antispam engine on a fixture rule set: scores, thresholds, spam rules,
// subject tags, X-Spam headers, redirection and blocking.

#include <regex>

#include "ScannerCoreHarness.h"
#include "service/reporting/ReportStoreBase.h"

namespace {

using namespace mailtest;

// Settings with the virus filter off, so only the spam check can change a mail. The blocklist
// lookups and bayes are off too, which leaves the score to the fixture rules. lines lands inside
// spamfilter and rules inside spamrules as they are, so each setting passed in must bring its own
// newline. With empty rules the spamrules section is left out altogether.
std::string SpamScan(const std::string& lines, const std::string& rules = "") {
    return "<virusfilter>\nenable no\n</virusfilter>\n<spamfilter>\nenable yes\n" + lines +
           "<antispam>\nrblcheck no\nuriblcheck no\nbayes no\n</antispam>\n" +
           (rules.empty() ? "" : "<spamrules>\n" + rules + "</spamrules>\n") + "</spamfilter>\n";
}

// The sender address stands in lower case in the From header and nowhere else in what this adds,
// which RulesOverrideTheScore relies on when it swaps the first match. body follows the blank line
// unchanged, so it needs its own line end.
std::string TextMail(const std::string& subject, const std::string& body) {
    return "From: Mallory <mallory@example.test>\r\nTo: bob@example.test\r\nSubject: " + subject +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n" + body;
}

// The envelope sender is fixed here and stays the same when a test edits the From header of mail.
std::string SpooledSpam(const std::string& mail, const std::vector<std::string>& to = {"<bob@example.test>"}) {
    return Block("<mallory@example.test>", to) + mail;
}

std::string Header(const std::string& parts, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(parts, m, std::regex("header " + name + ": ([^\n]*)"))) return "<none>";
    return m[1];
}

class ScannerCoreSpam : public ScannerCoreTest {};

TEST_F(ScannerCoreSpam, ScoresFromTheEngineTagAndMark) {
    // The result counts points in thousandths while the headers show whole points with one
    // decimal: points=8300 becomes hits=8.3, and X-Spam-Level gets one star per full point, here
    // eight. required names the level that was reached, 7.0 for rating 2 (ALWAYS) and 3.0 for
    // rating 1 (POSSIBLE); a mail below both also shows 3.0.
    struct Case {
        const char* subject;
        const char* body;
        const char* settings;
        const char* resultPattern;
        u32 rating;
        const char* subjectAfter;
        const char* status;
        const char* flag;
        const char* level;
    } cases[] = {
        {"free offer inside", "hello\r\n", "", R"RE(SpamCheck:\[points=8300,detail="[^"]*",rating=ALWAYS,mark-mail\] final_action=forward)RE", 2,
         "*****SPAM*****: free offer inside", "Yes, hits=8.3 required=7.0, spamd 8.3(1)", "YES", "********"},
        {"hello", "buy cheap pills now\r\n", "", R"RE(SpamCheck:\[points=4000,detail="[^"]*",rating=POSSIBLE,mark-mail\] final_action=forward)RE", 1,
         "*****POSSIBLE SPAM*****: hello", "Yes, hits=4.0 required=3.0, spamd 4.0(1)", "YES", "****"},
        {"hello", "nothing here\r\n", "alwayscreateheader yes\n", R"RE(SpamCheck:\[points=0,detail="[^"]*"\] final_action=forward)RE", 0,
         "hello", "No, hits=0.0 required=3.0, (0)", "NO", ""},
        {"hello", "nothing here\r\n", "", R"RE(SpamCheck:\[points=0,detail="[^"]*"\] final_action=forward)RE", 0,
         "hello", "<none>", "<none>", "<none>"},
        // "spamlevel" 0: everything at or above the possible level is only
        // possible spam.
        {"free offer", "x\r\n", "spamlevel 0\n", R"RE(.*rating=POSSIBLE,mark-mail\] final_action=forward)RE", 1,
         "*****POSSIBLE SPAM*****: free offer", "Yes, hits=8.3 required=3.0, spamd 8.3(1)", "YES", "********"},
    };
    for (const Case& c : cases) {
        Configure(SpamScan(c.settings));
        const std::string spool = SpooledSpam(TextMail(c.subject, c.body));
        const CoreRun run = RunSpooled(spool);
        // regex_match needs the pattern to cover the whole result, so an extra action or scan
        // entry in it fails the case. That is why the looser last pattern has to start with ".*".
        EXPECT_TRUE(std::regex_match(run.result, std::regex(c.resultPattern))) << c.subject << ": " << run.result;
        EXPECT_EQ(run.rating, c.rating) << c.subject;
        const std::string parts = PythonParts(Scan() + "S0001.mess");
        EXPECT_EQ(Header(parts, "Subject"), c.subjectAfter) << parts;
        EXPECT_EQ(Header(parts, "X-Spam-Status"), c.status) << parts;
        EXPECT_EQ(Header(parts, "X-Spam-Flag"), c.flag) << parts;
        EXPECT_EQ(Header(parts, "X-Spam-Level"), c.level) << parts;
        // The case with alwayscreateheader is also rated 0 but gains X-Spam headers, so the byte
        // for byte check is limited to cases without extra settings.
        if (c.rating == 0 && std::string(c.settings).empty()) {
            EXPECT_EQ(run.file, spool) << "a clean mail stays as it was";
        }
    }
}

TEST_F(ScannerCoreSpam, RulesOverrideTheScore) {
    const std::string rules = "<r1>\nfield from\nvalue *friend@example.test*\nresult never\n</r1>\n"
                              "<r2>\nfield subject\nvalue *lottery*\nresult always\n</r2>\n"
                              "<r3>\nfield subject\nvalue *maybe*\nresult possible\n</r3>\n";
    Configure(SpamScan("", rules));
    // A "never" rule wins over a high score: nothing is tagged.
    std::string mail = TextMail("free offer", "x\r\n");
    mail.replace(mail.find("mallory@example.test"), 20, "friend@example.test");
    CoreRun run = RunSpooled(SpooledSpam(mail));
    // The engine's score is still reported at 8300. The rule shows up as a rule-match entry, and
    // both the rating and the mark-mail action are missing.
    EXPECT_TRUE(std::regex_match(run.result, std::regex(R"RE(SpamCheck:\[points=8300,detail="[^"]*",rule-match\(from="\*friend@example\.test\*"\)\] final_action=forward)RE")))
        << run.result;
    EXPECT_EQ(run.rating, 0u);
    EXPECT_EQ(run.file.find("SPAM"), std::string::npos);

    // An "always" rule puts its own score in place of the engine's: 10.0 against the spam level
    // 7.0, hence ten stars. The status line names the matching rule where the engine's "spamd"
    // text would otherwise stand.
    run = RunSpooled(SpooledSpam(TextMail("win the lottery", "x\r\n")));
    EXPECT_EQ(run.rating, 2u) << run.result;
    std::string parts = PythonParts(Scan() + "S0001.mess");
    EXPECT_EQ(Header(parts, "X-Spam-Status"), "Yes, hits=10.0 required=7.0, subject LIKE *lottery*(2)") << parts;
    EXPECT_EQ(Header(parts, "X-Spam-Level"), "**********");

    // "possible" with a low score: 5.0 below the spam level, classification 2.
    run = RunSpooled(SpooledSpam(TextMail("maybe", "x\r\n")));
    EXPECT_EQ(run.rating, 1u) << run.result;
    parts = PythonParts(Scan() + "S0001.mess");
    EXPECT_EQ(Header(parts, "X-Spam-Status"), "Yes, hits=5.0 required=3.0, subject LIKE *maybe*(2)") << parts;
}

TEST_F(ScannerCoreSpam, BlockDropsInTheRelayAndTagsInAProxy) {
    Configure(SpamScan("spamaction block\n"));
    const std::string mail = TextMail("free offer", "x\r\n");
    const std::string spool = SpooledSpam(mail);
    CoreRun run = RunSpooled(spool);
    EXPECT_FALSE(run.forward);
    EXPECT_TRUE(std::regex_match(run.result, std::regex(R"RE(SpamCheck:\[.*rating=ALWAYS,drop-mail\] final_action=drop)RE")))
        << run.result;
    // A dropped mail's spool file is left untouched: no tag, no X-Spam headers.
    EXPECT_EQ(run.file, spool);

    // A proxy's mail has no envelope block in front, so the recipients are passed separately. The
    // same "block" setting ends in mark-mail and forward here, since this run has to pass the mail
    // on.
    SpoolHeader envelope;
    envelope.recipients.AddTail("bob@example.test");
    run = RunBuffered(mail, envelope);
    EXPECT_TRUE(run.forward);
    EXPECT_TRUE(std::regex_match(run.result, std::regex(R"RE(SpamCheck:\[.*rating=ALWAYS,mark-mail\] final_action=forward)RE")))
        << run.result;
    EXPECT_EQ(run.file.rfind("From: Mallory", 0), 0u) << "no envelope lines in front of a proxy's mail";
    EXPECT_NE(run.file.find("Subject: *****SPAM*****: free offer"), std::string::npos) << run.file;
}

TEST_F(ScannerCoreSpam, RedirectRewritesTheEnvelope) {
    Configure(SpamScan("spamaction redirect\nredirectaddr spam-box@example.test\nsavetoquarantine yes\n"));
    CoreRun run = RunSpooled(SpooledSpam(TextMail("free offer", "x\r\n"), {"<bob@example.test>", "<carol@example.test>"}));
    EXPECT_TRUE(run.forward);
    EXPECT_TRUE(std::regex_match(run.result, std::regex(R"RE(SpamCheck:\[.*rating=ALWAYS,copied-to-quarantine,redirect-to=spam-box@example\.test\] final_action=forward)RE")))
        << run.result;
    // Only the envelope block is searched for the old recipients, because their addresses may
    // still appear in the mail itself.
    const std::string block = run.file.substr(0, run.file.find("END-POSTVELD-HEADER:"));
    EXPECT_EQ(block.find("RCPT-TO:<bob"), std::string::npos) << block;
    EXPECT_EQ(block.find("RCPT-TO:<carol"), std::string::npos) << block;
    // The new recipient goes in front of the block's last line.
    EXPECT_NE(run.file.find("\r\nMESSAGE-ID:m0001\r\nRCPT-TO:spam-box@example.test\r\nEND-POSTVELD-HEADER:\r\n"),
              std::string::npos)
        << block;
    // The original recipients are not lost: they are written into the text of the redirected mail.
    const std::string text = PythonText(Scan() + "S0001.mess");
    EXPECT_NE(text.find("rcpt to:<bob@example.test>"), std::string::npos) << text;
    // The quarantine keeps the mail as it came in.
    EXPECT_NE(ReadFile(Quarantine() + "quarantine.log").find("qu: spammail\nfile: "), std::string::npos);

    // The only recipient is the redirect address: nothing changes.
    run = RunSpooled(SpooledSpam(TextMail("free offer", "x\r\n"), {"<Spam-Box@example.test>"}));
    EXPECT_NE(run.result.find("redirect-ignore=spam-box@example.test(same-recipient)"), std::string::npos) << run.result;
    EXPECT_NE(run.file.find("RCPT-TO:<Spam-Box@example.test>"), std::string::npos);
}

}  // namespace

namespace {

using namespace mailtest;

// Holds copies of the strings, because a record's room is freed by the next TakeEvent while the
// checks run after the last one.
struct CapturedSmtp {
    std::string mailbox, rating, direction;
    i64 size = 0;
    int flags = 0;
};

class CaptureSink : public ReportEvents::EventSink {
public:
    std::vector<CapturedSmtp> events;
    void StoreHttp(const ReportEvents::Entry::_HTTP&) override {}
    void StoreSmtp(const ReportEvents::Entry::_SMTP& e) override {
        // A null string becomes "<null>", since building a std::string from a null pointer is
        // undefined. The three marks are packed into flags as blocked 1, infected 2 and
        // attachmentsBlocked 4, so one comparison also proves that the other two are unset.
        events.push_back({e.mailbox ? e.mailbox : "<null>", e.rating ? e.rating : "<null>",
                          e.direction ? e.direction : "<null>", e.size,
                          e.attachmentsBlocked * 4 + e.infected * 2 + e.blocked});
    }
};

// StartThread starts nothing, so the test empties the ring itself through TakeAll.
class RingStore : public ReportStoreBase {
public:
    bool StartThread() override { return false; }
    void Shutdown() override {}
};

// Takes events until want have arrived (each call of TakeEvent frees the
// previous record's room; up to 100 ms per call, 50 calls).
void TakeAll(RingStore& store, ReportEvents::Consumer& consumer, CaptureSink& sink, size_t want) {
    // Gives up after about five seconds without reporting it, so callers must check the number of
    // events before using them. It also stops once want is reached: a surplus event stays in the
    // ring and would come first in the next call.
    for (int tries = 0; tries < 50 && sink.events.size() < want; tries++)
        if (ReportEvents::_Entry* e = TakeEvent(&store.Ring(), &consumer, 100)) e->Store(sink);
}

class ScannerCoreReports : public ScannerCoreTest {};

TEST_F(ScannerCoreReports, OneEventPerInboundRecipientOrOneOutbound) {
    auto store = std::make_unique<RingStore>();
    ReportEvents::Consumer consumer;
    // The consumer is registered before the first scan, so it is in place when that run's events
    // are written.
    RegisterConsumer(&store->Ring().commit, &consumer);
    Configure("<virusfilter>\nenable yes\n</virusfilter>\n<spamfilter>\nenable yes\nspamaction block\n"
              "<antispam>\nrblcheck no\nuriblcheck no\nbayes no\n</antispam>\n</spamfilter>\n");
    const std::string mail = "From: m@example.test\r\nSubject: free offer\r\n\r\nbody\r\n";
    const std::string spool = Block("<m@example.test>", {"<a@example.test>", "<b@example.test>", "<c@example.test>"}) + mail;
    CoreRun run = RunSpooled(spool);
    EXPECT_FALSE(run.forward);

    CaptureSink sink;
    TakeAll(*store, consumer, sink, 3);
    ASSERT_EQ(sink.events.size(), 3u) << run.result << " first: " << (sink.events.empty() ? "" : sink.events[0].mailbox);
    const char* boxes[] = {"<a@example.test>", "<b@example.test>", "<c@example.test>"};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(sink.events[i].mailbox, boxes[i]);
        EXPECT_EQ(sink.events[i].rating, "SPAM");
        EXPECT_EQ(sink.events[i].direction, "INBOUND");
        // The size is that of the mail alone, without the envelope block in front of it in the
        // spool file.
        EXPECT_EQ(sink.events[i].size, static_cast<i64>(mail.size()));
        EXPECT_EQ(sink.events[i].flags, 1) << "blocked only";
    }

    // A proxy's outbound mail: one event for MAIL-FROM, size 0.
    SpoolHeader envelope;
    envelope.mailFrom.SetCStr("<m@example.test>");
    envelope.recipients.AddTail("<a@example.test>");
    // The core is set up by hand here to get direction 1, which is reported as OUTBOUND. Input and
    // output are the same stream, and the settings are still those configured above, with both
    // filters on.
    CSmtpScannerCore::Params p;
    MemStream body(MultipartMail("clean", {{"e.com", enginetree::kEicar}}), CMyStream::kReadBuffer, 65536);
    p.direction = 1;
    p.settings = DefaultSettings();
    p.envelope = &envelope;
    p.input = &body;
    p.output = &body;
    p.cannotDrop = true;
    {
        // The core is gone before the events are read, so one written as late as its destructor
        // would be counted too. The result string belongs to the caller, who frees it.
        CSmtpScannerCore core(p);
        char* result = g_SharedEmptyString;
        EXPECT_TRUE(core.ApplyFinalAction(&result));
        FreeHeapString(&result);
    }
    // Without this the three inbound events would already satisfy want and nothing new would be
    // taken.
    sink.events.clear();
    TakeAll(*store, consumer, sink, 1);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].mailbox, "<m@example.test>");
    EXPECT_EQ(sink.events[0].direction, "OUTBOUND");
    EXPECT_EQ(sink.events[0].rating, "HAM");
    EXPECT_EQ(sink.events[0].size, 0);
    // A virus find alone leaves the spam rating at HAM, and as the mail cannot be dropped it does
    // not count as blocked.
    EXPECT_EQ(sink.events[0].flags, 2) << "infected";
}

}  // namespace
