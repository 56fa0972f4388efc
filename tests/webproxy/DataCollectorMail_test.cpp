// The data collector's confirmation mail: the "dc_mail" text with the
// submission's link, queued as a notification mail, delivered to an aiosmtpd
// sink on 127.0.0.1 and read back with python's email package; addresses
// that are no plain mailbox get nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/DefaultConfig.h"
#include "smtp/settings/SmtpSettings.h"
#include "support/CommandOutput.h"
#include "support/SmtpSinkPeer.h"
#include "support/SourceDir.h"
#include "tests/smtp/SmtpTestSupport.h"
#include "webproxy/DataCollectorMail.h"
#include "service/pages/FResponseFile.h"

namespace {

// The factory configuration, mail for example.test routed to a port on
// 127.0.0.1, with the relay's settings.
class DataCollectorMailTest : public smtptest::SpoolDirTest {
protected:
    void SetUp() override {
        SpoolDirTest::SetUp();
        std::filesystem::create_directories(dir + "/sink");
        FString_G error;
        ASSERT_TRUE(page.LoadFile(VxSourcePath("access/messages/dc_mail.html").c_str(), error, true)) << error.CStr();
    }
    void PrepareSnapshot(ConfigSnapshot* snapshot) override {
        // The empty configuration of the set-up has no relay settings.
        if (!withRelay) return;
        auto* settings = new SmtpSettings;
        FString_G error;
        EXPECT_TRUE(settings->Load(snapshot, error)) << error.CStr();
        snapshot->smtpSettings = settings;
    }
    void Install(u16 port) {
        std::string text(g_defaultConfigText, g_defaultConfigLength);
        const size_t at = text.find("\t</ROUTES>\r\n");
        ASSERT_NE(at, std::string::npos);
        text.insert(at, "\t\t000 @example.test simplescan STATIC 127.0.0.1:" + std::to_string(port) + "\r\n");
        withRelay = true;
        InstallConfig(text);
    }
    std::vector<std::string> Queued() const { return smtptest::QueuedMails(Out()); }

    FResponseFile page;
    bool withRelay = false;
};

TEST_F(DataCollectorMailTest, ConfirmationLinkArrivesAtTheRecipient) {
    smtptest::Sink sink(dir + "/sink");
    ASSERT_NE(sink.port, 0);
    Install(sink.port);
    ASSERT_TRUE(SendDataCollectorMail(&page, "Please confirm", "Visitor@Example.test", "vigilox.gateway",
                                      "00c0ffee-1234"));
    ASSERT_EQ(Queued().size(), 1u);
    EXPECT_EQ(smtptest::DeliverQueued(Queued()), std::vector<u32>{250});

    // python's email package reads the delivered mail: envelope recipient,
    // To, Subject and the HTML text with the link.
    const std::string script = std::string(smtptest::kSinkMailLoop) +
        "  html=parts[0].get_payload(decode=True).decode()\n"
        "  print(head.decode().split('\\r\\n')[1], m['To'], m['Subject'], parts[0].get_content_type(),\n"
        "        html.count('http://vigilox.gateway/confirm?guid=00c0ffee-1234'), '%dc_' in html)\n";
    smtptest::WriteFile(dir + "/read.py", script);
    std::string mails;
    ASSERT_EQ(RunCommandOutput("python3 '" + dir + "/read.py' '" + dir + "/sink' 2>&1", &mails), 0) << mails;
    EXPECT_EQ(mails, "RCPT TO:<Visitor@Example.test> Visitor@Example.test Please confirm text/html 2 False\n");
}

TEST_F(DataCollectorMailTest, OnlyAPlainMailboxGetsAMail) {
    Install(1);
    for (const char* address : {"", "no address", "a@example.test, b@example.test", "a@example.test\r\nBcc: b@x.test",
                                "<a@example.test>", "Name <a@example.test>"})
        EXPECT_FALSE(SendDataCollectorMail(&page, "Please confirm", address, "vigilox.gateway", "1")) << address;
    EXPECT_FALSE(SendDataCollectorMail(nullptr, "Please confirm", "a@example.test", "vigilox.gateway", "1"));
    EXPECT_TRUE(Queued().empty());
}

}  // namespace
