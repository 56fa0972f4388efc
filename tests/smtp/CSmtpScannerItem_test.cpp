// The relay's scanner item over spool files of the scan queue: forwarded
// mails go to the send queue under a fresh name (with the warning to the
// sender when asked for), dropped ones leave nothing behind, and a scan
// that cannot be completed is retried, then kept in scanerror/ with an
// alert, delivered unscanned only when the setting says so.

#include <fcntl.h>

#include <regex>

#include "ScannerCoreHarness.h"
#include "smtp/relay/CSmtpScannerItem.h"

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

TEST_F(ScannerItemTest, ForwardedMailGetsAFreshNameAndTheSenderIsWarned) {
    Configure(kWarnSender);
    const std::string path =
        RunItem(Block("<alice@example.test>", {"<bob@example.test>"}) + MultipartMail("report", {{"eicar.com", kEicar}}),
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

}  // namespace
