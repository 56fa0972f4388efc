// The relay's scanner item over spool files of the scan queue: forwarded
// mails go to the send queue under a fresh name (with the warning to the
// sender when asked for), dropped ones leave nothing behind, and a scan
// that cannot be completed is retried, then kept in scanerror/ with an
// alert, delivered unscanned only when the setting says so. A changed mail
// replaces its spool file only whole: a child killed with SIGKILL at each
// point of the rewrite leaves the old mail or the new one.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include "ScannerCoreHarness.h"
#include "smtp/relay/CSmtpScannerItem.h"
#include "smtp/spool/RecoverSpool.h"
#include "smtp/spool/SpoolRewrite.h"

namespace {

using namespace mailtest;
using enginetree::kEicar;

const char kWarnSender[] =
    "<virusfilter>\nenable yes\nemailaction deleteitem\ninsertwarning no\nsendwarningtosender yes\n"
    "sendwarningtosendertext Virus removed from your mail\n</virusfilter>\n";
const char kDropMail[] = "<virusfilter>\nenable yes\nemailaction dropemail\n</virusfilter>\n";

class ScannerItemTest : public ScannerCoreTest {
protected:
    // Puts text into scan/ in state "scan" with the retry count and runs an
    // item over it on this thread.
    std::string RunItem(const std::string& text, u32 retries = 0, u32 readyWaitMs = kReady) {
        name.SetNow("scan");
        name.retries = retries;
        FString_G path;
        path.AssignCStr(Scan().c_str());
        name.Format(path);
        WriteFile(path.CStr(), text);
        const int fd = open(path.CStr(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        CSmtpScannerItem item(nullptr, fd, path.CStr(), name);
        item.readyWaitMs = readyWaitMs;
        item.Process();
        return path.CStr();
    }
    std::string ScanError() const { return dir + "/mail/scanerror/"; }
    std::vector<std::string> Files(const std::string& folder) const {
        return std::filesystem::is_directory(folder) ? ListFiles(folder) : std::vector<std::string>{};
    }

    SpoolFileName name;
};

// The block of a mail whose sender passed the receiver's SPF check.
std::string VerifiedBlock(const std::string& from, const std::vector<std::string>& to) {
    std::string block = Block(from, to);
    return block.insert(block.find("MESSAGE-ID:"), "SPF-QUERY:4\r\n");
}

TEST_F(ScannerItemTest, ForwardedMailGetsAFreshNameAndTheSenderIsWarned) {
    Configure(kWarnSender);
    const std::string path =
        RunItem(VerifiedBlock("<alice@example.test>", {"<bob@example.test>"}) +
                    MultipartMail("report", {{"eicar.com", kEicar}}),
                3);
    EXPECT_TRUE(Files(Scan()).empty());
    std::vector<std::string> out = Files(Out());
    ASSERT_EQ(out.size(), 2u);
    std::string mail, warning;
    for (const auto& f : out) (ReadFile(Out() + f).find("[PostMaster Email]") != std::string::npos ? warning : mail) = f;
    ASSERT_FALSE(mail.empty());
    ASSERT_FALSE(warning.empty());
    SpoolFileName forwarded;
    ASSERT_TRUE(forwarded.Parse(mail.c_str()));
    EXPECT_EQ(forwarded.retries, 0u) << mail;
    EXPECT_NE(forwarded.counter, name.counter);
    EXPECT_STREQ(forwarded.state, "wait");
    EXPECT_EQ(ReadFile(Out() + mail).find("EICAR-STANDARD"), std::string::npos);

    const std::string spooled = ReadFile(Out() + warning);
    EXPECT_NE(spooled.find("\r\nRCPT-TO:alice@example.test\r\n"), std::string::npos) << spooled;
    EXPECT_NE(spooled.find("\r\nSubject: Virus removed from your mail\r\n"), std::string::npos);
    const std::string text = PythonText(Out() + warning);
    EXPECT_NE(text.find("ZORVEK Kestrane found a virus in your mail\r\n\r\n\r\nFrom          : Alice <alice@example.test>\r\n"
                        "To            : bob@example.test\r\nSubject       : report\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("File infected : eicar.com\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Actionstatus  : no action\r\n"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Sig-ID        : [1-9][0-9]*\r\n"))) << text;
    EXPECT_NE(MailLog().find("send warning message to <alice@example.test>"), std::string::npos) << MailLog();
    EXPECT_NE(MailLog().find("Scanner [m0001]: "), std::string::npos) << MailLog();
}

TEST_F(ScannerItemTest, AnUnverifiedSenderIsNotWarned) {
    Configure(kWarnSender);
    // No SPF check, or one that did not pass: the sender may be forged.
    for (const char* spf : {"", "SPF-QUERY:2\r\n"}) {
        std::string block = Block("<forged@example.test>", {"<bob@example.test>"});
        block.insert(block.find("MESSAGE-ID:"), spf);
        RunItem(block + MultipartMail("report", {{"eicar.com", kEicar}}));
        const std::vector<std::string> out = Files(Out());
        ASSERT_EQ(out.size(), 1u) << spf;
        EXPECT_EQ(ReadFile(Out() + out[0]).find("[PostMaster Email]"), std::string::npos);
        EXPECT_EQ(ReadFile(Out() + out[0]).find("EICAR-STANDARD"), std::string::npos);
        std::filesystem::remove(Out() + out[0]);
    }
    EXPECT_NE(MailLog().find("no warning message to <forged@example.test>: the sender is not verified (SPF result "
                             "nospf, not pass)"),
              std::string::npos)
        << MailLog();
    EXPECT_NE(MailLog().find("(SPF result neutral, not pass)"), std::string::npos) << MailLog();
    EXPECT_EQ(MailLog().find("send warning message"), std::string::npos);
}

TEST_F(ScannerItemTest, DroppedMailLeavesNothingBehind) {
    Configure(kDropMail);
    RunItem(Block("<alice@example.test>", {"<bob@example.test>"}) + MultipartMail("x", {{"eicar.com", kEicar}}));
    EXPECT_TRUE(Files(Scan()).empty());
    EXPECT_TRUE(Files(Out()).empty());
    EXPECT_TRUE(Files(ScanError()).empty());
}

TEST_F(ScannerItemTest, AScanThatCannotCompleteIsRetriedThenKeptOrDeliveredMarked) {
    enginetree::Tree empty;  // no database: the engine never becomes ready
    TestScanner idle(empty.install.c_str());
    SetServiceScanner(&idle);
    const std::string spool = Block("<alice@example.test>", {"<bob@example.test>"}) + MultipartMail("w", {});

    Configure(kDropMail);
    RunItem(spool, 0, 300);
    std::vector<std::string> scan = Files(Scan());
    ASSERT_EQ(scan.size(), 1u);
    SpoolFileName retry;
    ASSERT_TRUE(retry.Parse(scan[0].c_str()));
    EXPECT_STREQ(retry.state, "scan-retry");
    EXPECT_EQ(retry.retries, 1u);
    EXPECT_EQ(ReadFile(Scan() + scan[0]), spool);
    std::filesystem::remove(Scan() + scan[0]);

    // The last attempt: kept in scanerror/ with an alert, not delivered.
    const std::string path = RunItem(spool, kScanRetriesMax, 300);
    EXPECT_TRUE(Files(Scan()).empty());
    EXPECT_TRUE(Files(Out()).empty());
    EXPECT_EQ(ReadFile(ScanError() + std::filesystem::path(path).filename().string()), spool);
    EXPECT_NE(empty.GlobalLog().find("Alert: smtpscanerror, SMTP relay: the scan could not be completed"),
              std::string::npos)
        << empty.GlobalLog();
    for (const auto& f : Files(ScanError())) std::filesystem::remove(ScanError() + f);

    // With deliverunscanned a marked copy goes out, the original stays.
    Configure(kDropMail, "", 0, "<check>\ndeliverunscanned yes\n</check>\n");
    const std::string second = RunItem(spool, kScanRetriesMax, 300);
    SetServiceScanner(&scanner);
    EXPECT_TRUE(Files(Scan()).empty());
    EXPECT_EQ(ReadFile(ScanError() + std::filesystem::path(second).filename().string()), spool);
    const std::vector<std::string> out = Files(Out());
    ASSERT_EQ(out.size(), 1u);
    const std::string marked = ReadFile(Out() + out[0]);
    const size_t end = spool.find("END-POSTVELD-HEADER:\r\n") + strlen("END-POSTVELD-HEADER:\r\n");
    EXPECT_EQ(marked, spool.substr(0, end) + kUnscannedMarker + "\r\n" + spool.substr(end));
}

// The kill point of the child: the count-th call of the hook at point.
SpoolRewritePoint g_killPoint;
int g_killCount = 0;

void KillAtPoint(SpoolRewritePoint point) {
    if (point == g_killPoint && --g_killCount == 0) raise(SIGKILL);
}

// The attachment filter alone changes the mail without the virus engine,
// so the child that is killed runs no scanner threads: the fixture starts
// none.
const char kBlockExe[] =
    "<virusfilter>\nenable no\n</virusfilter>\n<attachmentfilter>\nenable yes\nlistblack *.exe\n</attachmentfilter>\n";

class ScannerItemRewriteKill : public ScannerItemTest {
protected:
    void SetUp() override { smtptest::SpoolDirTest::SetUp(); }

    // Writes text into scan/ in state "scan"; its path.
    std::string Spool(const std::string& text) {
        name.SetNow("scan");
        FString_G path;
        path.AssignCStr(Scan().c_str());
        name.Format(path);
        WriteFile(path.CStr(), text);
        return path.CStr();
    }
    void ScanAt(const std::string& path) {
        SpoolFileName parsed;
        ASSERT_TRUE(parsed.Parse(std::filesystem::path(path).filename().c_str()));
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        CSmtpScannerItem item(nullptr, fd, path.c_str(), parsed);
        item.Process();
    }
    // The one file of the send queue, read and removed.
    std::string TakeForwarded() {
        const std::vector<std::string> out = Files(Out());
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1) return "";
        const std::string text = ReadFile(Out() + out[0]);
        std::filesystem::remove(Out() + out[0]);
        return text;
    }
};

TEST_F(ScannerItemRewriteKill, AKillAtAnyPointOfTheRewriteLeavesTheOldOrTheNewMail) {
    Configure(kBlockExe);
    // Big enough for several writes of the rewrite's buffer.
    std::string text;
    for (int i = 0; i < 6000; ++i) text += "line " + std::to_string(i) + " of a long text body before the attachment\r\n";
    const std::string old = Block("<alice@example.test>", {"<bob@example.test>"}) +
                            MultipartMail("kill", {{"setup.exe", std::string(150000, 'M')}}, text);
    ScanAt(Spool(old));
    const std::string changed = TakeForwarded();
    ASSERT_NE(changed, old);
    ASSERT_EQ(changed.find("setup.exe\"\r\nContent-Transfer-Encoding: base64"), std::string::npos) << "removed";
    ASSERT_NE(changed.find("line 5999 of a long text"), std::string::npos);

    struct Case {
        SpoolRewritePoint point;
        int count;
        bool renamed;
    };
    const Case cases[] = {{SpoolRewritePoint::kWrote, 1, false},   {SpoolRewritePoint::kWrote, 4, false},
                          {SpoolRewritePoint::kWritten, 1, false}, {SpoolRewritePoint::kSynced, 1, false},
                          {SpoolRewritePoint::kRenamed, 1, true}};
    for (const Case& c : cases) {
        const std::string label = "point " + std::to_string(static_cast<int>(c.point)) + " #" + std::to_string(c.count);
        const std::string path = Spool(old);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_killPoint = c.point;
            g_killCount = c.count;
            g_spoolRewriteHook = KillAtPoint;
            ScanAt(path);
            _exit(0);  // not killed: the hook point was never reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << label << ": status " << status;

        // Under the spool file's name: the whole old mail or the whole new one.
        EXPECT_TRUE(Files(Out()).empty()) << label;
        EXPECT_EQ(ReadFile(path), c.renamed ? changed : old) << label;
        const std::vector<std::string> left = Files(Scan());
        EXPECT_EQ(left.size(), c.renamed ? 1u : 2u) << label;

        // The start-up recovery removes the half-written file and queues the
        // mail for another scan, which forwards the changed mail.
        RecoverSpool();
        const std::vector<std::string> queued = Files(Scan());
        ASSERT_EQ(queued.size(), 1u) << label;
        EXPECT_FALSE(IsSpoolRewriteName(queued[0].c_str())) << label;
        SpoolFileName retry;
        ASSERT_TRUE(retry.Parse(queued[0].c_str())) << queued[0];
        EXPECT_STREQ(retry.state, "scan-retry") << label;
        ScanAt(Scan() + queued[0]);
        EXPECT_TRUE(Files(Scan()).empty()) << label;
        EXPECT_EQ(TakeForwarded(), changed) << label;
    }
}

}  // namespace
