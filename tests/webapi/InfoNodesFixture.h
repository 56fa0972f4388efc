#pragma once
// A web API session logged in through a scripted remote-manager peer, the
// "info" and "command" branches under a plain root, and helpers that walk a
// path and run a method on the node reached.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ApiErrors.h"
#include "ScriptedRemoteManager.h"
#include "config/ConfigSnapshot.h"
#include "config/DefaultConfig.h"
#include "streams/CfgTreeSupport.h"
#include "webapi/info/ModelValues.h"
#include "webapi/server/Session.h"

namespace infotest {

// The built-in text as lines, with the two secrets of the tests filled in.
inline std::vector<std::string> ServiceConfigLines() {
    std::vector<std::string> lines;
    const std::string text(g_defaultConfigText, g_defaultConfigLength);
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) lf = text.size();
        std::string line = text.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "\t\tAUTH_PASS") line += " open-sesame";
        if (line == "\t\t\tauthldapbindpassword") line += " ldap-secret";
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

// Everything a response's callback received.
struct Capture {
    std::string body;
    WebApi::Response response;
    Capture() {
        response.arg = &body;
        response.write = [](void* arg, const void* data, u32 length) {
            static_cast<std::string*>(arg)->append(static_cast<const char*>(data), length);
        };
    }
};

class InfoNodes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(NewConfigurationInForce());
        serviceLines = ServiceConfigLines();
        peer.On("WEBAPI", "200 hello\r\n");
        peer.On("LOGIN", "200 write\r\n");
        peer.On("NOOP", "231 0 OK\r\n");
        peer.On("READ CONFIG", ScriptedRemoteManager::Block("332 tree follows", serviceLines, "231 done"));
        ConfModel::AttachInfoAndCommand(&root);
    }
    void TearDown() override {
        WebApi::SetCurrentSession(nullptr);
        session.reset();
        ConfigSnapshot::SetCurrent(nullptr);
    }

    // Puts a configuration in force that names the peer's port, as a
    // reload does: the remote manager checks accounts against it from then
    // on.
    void NewConfigurationInForce() {
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        ASSERT_TRUE(LoadCfg(snapshot, "<REMOTEMANAGER>\nPORT " + std::to_string(peer.port) + "\n</REMOTEMANAGER>\n"));
        ConfigSnapshot::SetCurrent(snapshot);
    }

    // The address the session's requests come from (network order).
    static inline const u32 kClientAddress = htonl(0x0A010203);

    // Logs in (the peer's LOGIN rule says with which rights).
    void Login() {
        try {
            session = std::make_unique<WebApi::Session>(kClientAddress, "admin", "Secret-1");
        } catch (const WebApi::Exception& e) {
            FAIL() << "login: " << webapi_test::ErrorJson(e);
        } catch (const WebApi::Session::LoginFailed&) {
            std::string seen;
            for (const std::string& r : peer.Requests()) seen += r + " / ";
            FAIL() << "login refused; requests: " << seen;
        }
        WebApi::SetCurrentSession(session.get());
    }

    // The node at path below the root ("info/log/proxy"); fails the test
    // when a segment is missing.
    WebApi::Node* At(const std::string& path) {
        WebApi::Node* node = &root;
        size_t start = 0;
        while (node != nullptr && start <= path.size()) {
            size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            node = node->FindChild(path.substr(start, slash - start).c_str());
            start = slash + 1;
        }
        EXPECT_NE(node, nullptr) << path;
        return node;
    }

    // GET: the body, or the error JSON.
    std::string Get(const std::string& path, Capture* capture = nullptr) {
        Capture own;
        Capture& c = capture != nullptr ? *capture : own;
        std::string outcome = webapi_test::Outcome([&] { At(path)->Get(c.response); });
        return outcome == "ok" ? c.body : outcome;
    }

    // POST: the result's identifier, or the error JSON.
    std::string Post(const std::string& path, const std::string& body, const char* contentType = "application/json") {
        WebApi::Response answer;
        std::string outcome = webapi_test::Outcome([&] {
            WebApi::RequestBody request{body.data(), body.size()};
            answer = At(path)->Post(request, contentType);
        });
        return outcome == "ok" ? WebApi::ResultIdentifier(answer.result) : outcome;
    }

    ScriptedRemoteManager peer;
    std::vector<std::string> serviceLines;
    WebApi::Node root;
    std::unique_ptr<WebApi::Session> session;
};

}  // namespace infotest
