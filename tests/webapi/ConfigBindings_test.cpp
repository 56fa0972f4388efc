/*
 * Checks how nodes of the configuration model map to sections and keys of the configuration file,
 * and that values pass through this mapping in both directions. The tests on whole models build a
 * fresh one and address nodes by model path; some load a text first and read the values back, and
 * one posts JSON and compares the changed text. The last test builds single nodes by hand, where
 * names and children have to be in place before BindConfig.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestSchema.h"
#include "config/DefaultConfig.h"
#include "webapi/result/WebApiException.h"

using namespace webapi_test;

namespace {

// Pairs a model path with the file path expected for it. An empty configPath means that the node
// adds no section of its own, as "services" does.
struct PathCase {
    const char* node;
    const char* configPath;
};

}  // namespace

TEST(ConfigBindings, ModelPathsResolveToTheFileLayout) {
    auto root = BuildTestModel();
    const PathCase cases[] = {
        {"services/ftpproxy/anonymous_password", "FTP_PROXY/anonymous_password"},
        {"services/smtp/receive/greylist/minlastseen", "smtp/receive/greylist/minlastseen"},
        {"access/lockpage/session_timeout", "access/lockpage/session_timeout"},
        {"global/ldap/authldapurl", "ACCESS/NETWORKS/LDAP/authldapurl"},
        {"remotemanager/webapiserver/listen", "WEBAPI_SERVER/listen"},
        {"internet/http_port", "INTERNET/PROXY/http_port"},
        {"logging/log_debug/enable", "LOG/log_debug/enable"},
        {"global/paths/tmppath", "tmppath"},  // transparent under transparent
        {"services/httpproxy/enable", "SERVICES/HTTP"},
        {"services/pop3proxy/enable", "SERVICES/POP3"},
        {"services/smtp/enable", "SERVICES/SMTP"},
        {"services", ""},
        {"remotemanager/webapiserver", "WEBAPI_SERVER"},  // empty section beats the parent's path
        {"cluster/members", "cluster/members"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConfigPathOf(root.get(), c.node), c.configPath) << c.node;
}

TEST(ConfigBindings, DefaultConfigurationLoadsThroughTheBindings) {
    auto root = BuildTestModel();
    CMyStringListT text;
    // The text is taken by pointer and length, so it need not end with a zero.
    SetText(text, std::string(g_defaultConfigText, g_defaultConfigLength));
    LoadModel(*root, text);
    auto value = [&](const char* path) { return std::string(At(root.get(), path)->GetValueText().CStr()); };
    // The cast gives null for a node of another type, so the path must name a CMInteger; the same
    // holds for CMFlag below.
    auto integer = [&](const char* path) { return dynamic_cast<CMInteger*>(At(root.get(), path))->Value(); };
    auto flag = [&](const char* path) { return dynamic_cast<CMFlag*>(At(root.get(), path))->Value(); };
    EXPECT_EQ(value("services/ftpproxy/anonymous_password"), "anonymous@example.com");
    EXPECT_EQ(integer("services/smtp/receive/greylist/minlastseen"), 20);
    EXPECT_EQ(integer("remotemanager/webapiserver/listen"), 443);
    EXPECT_EQ(integer("internet/http_port"), 8080);
    EXPECT_EQ(value("global/paths/tmppath"), "tmp/");
    EXPECT_TRUE(flag("services/httpproxy/enable"));
    EXPECT_TRUE(flag("services/ftpproxy/enable"));
    EXPECT_FALSE(flag("services/pop3proxy/enable"));
}

TEST(ConfigBindings, HttpProxyFlagDefaultsToYesWithoutItsLine) {
    auto root = BuildTestModel();
    auto* enable = dynamic_cast<CMFlag*>(At(root.get(), "services/httpproxy/enable"));
    EXPECT_FALSE(enable->IsRequired());
    CMyStringListT text;
    // The section is there but has no line for the HTTP proxy, so the true value below can come
    // only from the default.
    SetText(text, "<SERVICES>\n\tftp yes\n</SERVICES>\n");
    LoadModel(*root, text);
    EXPECT_TRUE(enable->Value());
}

TEST(ConfigBindings, SwitchingPop3OffLeavesImapAlone) {
    auto root = BuildTestModel();
    CMyStringListT text;
    const std::string before = "<SERVICES>\n\tpop3 yes\n\timap yes\n</SERVICES>\n";
    SetText(text, before);
    LoadModel(*root, text);
    // PostJson edits the same text the model was loaded from. The flag false becomes "no" on the
    // pop3 line, and comparing the whole text shows that the imap line next to it is untouched.
    PostJson(*At(root.get(), "services/pop3proxy"), text, R"({"enable":false})");
    EXPECT_EQ(Joined(text), "<SERVICES>\n\tpop3 no\n\timap yes\n</SERVICES>\n");
}

TEST(ConfigBindings, ReferenceTargetsOfTheHooks) {
    ConfModel::CMNetworkRule rule{ConfModel::kNoChildren};
    auto* permission = AddChild<WebApi::NodeObjectRef<CMPermissionSet>>(&rule, "permission_set");
    auto* group = AddChild<WebApi::NodeObjectRef<CMGroupPriority>>(&rule, "group_priority");
    // Called after both children are added, as the binding of the rule is what gives them their
    // target sections.
    rule.BindConfig();
    EXPECT_STREQ(const_cast<FString_G&>(permission->TargetSection()).CStr(), "ACCESS/PERMISSIONS");
    EXPECT_STREQ(const_cast<FString_G&>(group->TargetSection()).CStr(), "ACCESS/NETWORKS/GROUP_PRIORITY");

    // Shared lines: both children of an alert write the key ARGS.
    ConfModel::CMAlert alert;
    // The name contains a blank, so the paths below carry it in quotes as one part.
    alert.SetName("ALERT LOG");
    AddChild<CMString>(&alert, "email");
    AddChild<CMString>(&alert, "path");
    alert.BindConfig();
    EXPECT_EQ(ConfigPathOf(&alert, "email"), "\"ALERT LOG\"/ARGS");
    EXPECT_EQ(ConfigPathOf(&alert, "path"), "\"ALERT LOG\"/ARGS");
}
