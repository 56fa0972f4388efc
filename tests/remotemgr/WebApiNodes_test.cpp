// The web API's info and command nodes against the remote-manager server:
// a web API session logs in as a user of the test installation and every
// node's request goes through the real client and server.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <rapidjson/document.h>

#include <memory>
#include <regex>
#include <string>

#include "RemoteManagerFixture.h"
#include "service/stats/ConnectionStats.h"
#include "webapi/ApiErrors.h"
#include "webapi/info/ModelValues.h"
#include "webapi/server/Session.h"

namespace {

using rmtest::ServerTest;

class WebApiNodes : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        ConfModel::AttachInfoAndCommand(&root);
    }
    void TearDown() override {
        WebApi::SetCurrentSession(nullptr);
        session.reset();
        ServerTest::TearDown();
    }
    void Login(const char* user, const char* password) {
        WebApi::SetCurrentSession(nullptr);
        session = std::make_unique<WebApi::Session>(htonl(0x7F000001), user, password);
        WebApi::SetCurrentSession(session.get());
    }
    WebApi::Node* At(const std::string& path) {
        WebApi::Node* node = &root;
        for (size_t start = 0; node != nullptr && start <= path.size();) {
            size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            node = node->FindChild(path.substr(start, slash - start).c_str());
            start = slash + 1;
        }
        return node;
    }
    std::string Get(const std::string& path) {
        std::string body;
        WebApi::Response response;
        response.arg = &body;
        response.write = [](void* arg, const void* data, u32 length) {
            static_cast<std::string*>(arg)->append(static_cast<const char*>(data), length);
        };
        const std::string outcome = webapi_test::Outcome([&] { At(path)->Get(response); });
        return outcome == "ok" ? body : outcome;
    }
    std::string Post(const std::string& path, const std::string& body) {
        WebApi::Response answer;
        const std::string outcome = webapi_test::Outcome([&] {
            answer = At(path)->Post(WebApi::RequestBody{body.data(), body.size()}, "application/json");
        });
        return outcome == "ok" ? WebApi::ResultIdentifier(answer.result) : outcome;
    }

    WebApi::Node root;
    std::unique_ptr<WebApi::Session> session;
};

TEST_F(WebApiNodes, LoginPasswordsAndServiceCommandsThroughTheService) {
    WriteConfig(Section("") + "<AUTOUPDATE>\nenableautoupdate no\n</AUTOUPDATE>\n");
    Reload();
    Login("admin", "Secret-1");
    EXPECT_EQ(Get("info/login"), R"({"rights":"write","username":"admin"})");
    EXPECT_EQ(Post("command/server/noop", ""), "Ok");
    // Updates are turned off in this configuration: nothing starts.
    EXPECT_EQ(Post("command/server/update", ""), "UpdateAlreadyRunning");

    EXPECT_EQ(Post("info/password", R"({"user":"second","password":"New-pass-9"})"), "PasswordChanged");
    EXPECT_EQ(Post("info/password", R"({"user":"reader","password":null})"), "PasswordCleared");
    const std::string list = Get("info/password");
    EXPECT_EQ(list.substr(0, 1), "{") << list;
    EXPECT_NE(list.find("second"), std::string::npos) << list;
    // The new password logs in.
    RemoteManagerClient check;
    check.SetLocalPort(port);
    RemoteManagerClient::WebApiLoginResult result;
    EXPECT_TRUE(check.WebApiLogin(result, htonl(0x7F000001), "second", "New-pass-9"));

    // The information store's sections (what they hold depends on the
    // tests run before in this process) and the statistics.
    rapidjson::Document server;
    server.Parse(Get("info/server").c_str());
    ASSERT_TRUE(server.IsObject());
    std::string sections;
    for (auto m = server.MemberBegin(); m != server.MemberEnd(); ++m)
        sections += std::string(m->name.GetString()) + (m->value.IsObject() ? " " : "? ");
    EXPECT_EQ(sections, "global modules update ");
    EXPECT_EQ(Get("info/malware").substr(0, 1), "{");
    ConnectionStats::ResetAll();
    ConnectionStats::Counters().httpActive = 3;
    ConnectionStats::Counters().pop3Active = 2;
    EXPECT_EQ(Get("info/stats"), R"({"http_active":"3","http_idle":"0","ftp":"0","smtp_recv":"0","smtp_send":"0",)"
                                 R"("tsmtp":"0","pop3":"2","imap":"0","nntp":"0"})");
    ConnectionStats::ResetAll();
    // The configuration text came from the service.
    const std::string text = Get("info/config");
    EXPECT_NE(text.find("hostname gw.example.test\r\n"), std::string::npos) << text;

    // A second writer meets the lock of the first session, which lives on
    // (a session that is gone leaves the lock to the next one that asks).
    std::unique_ptr<WebApi::Session> holder = std::move(session);
    Login("second", "New-pass-9");
    const std::string locked = Get("info/login");
    EXPECT_TRUE(std::regex_match(
        locked, std::regex(R"(\{"rights":"write_locked","username":"second",)"
                           R"("write_locked":\{"user":"admin","host":"127\.0\.0\.1","since":[1-9][0-9]*\}\})")))
        << locked;
}

TEST_F(WebApiNodes, ReaderIsRefusedWhatNeedsWriteRights) {
    Login("reader", "Secret-3");
    EXPECT_EQ(Get("info/login"), R"({"rights":"read","username":"reader"})");
    EXPECT_EQ(Get("info/config"),
              R"({"msg":"ConfigurationNotApplied","params":["The account reader has read rights only"]})");
    // Changes are refused by the web API itself, with the answer of a commit.
    const char* refused = R"({"msg":"ConfigurationNotApplied","params":["The account reader has read rights only"]})";
    EXPECT_EQ(Post("command/server/update", ""), refused);
    EXPECT_EQ(Post("info/password", R"({"user":"admin","password":"x-y-z"})"), refused);
}

}  // namespace
