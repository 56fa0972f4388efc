// The SMTP settings as part of a configuration load: built into the
// snapshot while a mail service is on, and a broken SMTP section keeps the
// previous snapshot with the reason in the load's messages.

#include "config/ConfigTestSupport.h"
#include "smtp/settings/SmtpSettings.h"
#include "smtp/settings/SmtpSettingsHook.h"

namespace {

class SmtpSettingsLoadTest : public configtest::InstallDirTest {
protected:
    void SetUp() override {
        InstallDirTest::SetUp();
        RegisterSmtpSettingsHooks();
    }
};

TEST_F(SmtpSettingsLoadTest, SnapshotCarriesTheSettings) {
    WriteMain("<services>\nsmtp yes\n</services>\n"
              "<messenger>\nsmtpserver relay.example.test\n</messenger>\n"
              "<smtp>\n<scansettings>\n<Simple>\n</Simple>\n</scansettings>\n"
              "<routes>\n000 @Example.Test simple MX\n</routes>\n</smtp>\n");
    std::filesystem::create_directories(dir + "/mail/in");
    std::filesystem::create_directories(dir + "/mail/scan");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const SmtpSettings* settings = GetSmtpSettings(snapshot);
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->loaded);
    EXPECT_EQ(settings->RouteCount(), 1u);
    EXPECT_NE(settings->FindRoute(0, "joe@example.test", nullptr, nullptr), nullptr);
    EXPECT_STREQ(SnapshotText(settings->DefaultRoute().host), "relay.example.test");
    ConfigSnapshot::ReleaseRef(snapshot);

    // Without the scan settings the load fails and the snapshot stays.
    WriteMain("<services>\nsmtp yes\n</services>\n<smtp>\n<routes>\n</routes>\n</smtp>\n");
    manager.Update();
    EXPECT_EQ(manager.GetResult(), FConfigManager::kLoadFailed);
    EXPECT_NE(std::string(manager.GetMessageText()).find("SMTP-scan-settings not found in config-file"),
              std::string::npos)
        << manager.GetMessageText();
    snapshot = ConfigSnapshot::AcquireCurrent();
    EXPECT_EQ(GetSmtpSettings(snapshot), settings);
    ConfigSnapshot::ReleaseRef(snapshot);

    // Without a mail service only the messenger relay is read.
    WriteMain("<services>\nhttp yes\n</services>\n");
    manager.Update();
    ASSERT_EQ(manager.GetResult(), FConfigManager::kLoadedMain) << manager.GetMessageText();
    snapshot = ConfigSnapshot::AcquireCurrent();
    ASSERT_NE(GetSmtpSettings(snapshot), nullptr);
    EXPECT_FALSE(GetSmtpSettings(snapshot)->loaded);
    EXPECT_EQ(GetSmtpSettings(snapshot)->DefaultRoute().kind, SmtpRoute::kNone);
    ConfigSnapshot::ReleaseRef(snapshot);
}

}  // namespace
