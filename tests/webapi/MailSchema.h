#pragma once
// The SMTP relay, reports, alerts and logging branches of the
// configuration model under a stand-in top node, bound as in the real tree:
// services and global are transparent, so smtp, alerts and the rest sit
// where the service's configuration text has them.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ApiErrors.h"
#include "TestSchema.h"
#include "config/DefaultConfig.h"
#include "support/SourceDir.h"

namespace webapi_test {

inline std::unique_ptr<WebApi::NodeContainer> BuildMailModel() {
    auto root = std::make_unique<WebApi::NodeContainer>();
    root->SetName("config");
    root->SetKey("");
    auto* global = AddChild<WebApi::NodeContainer>(root.get(), "global");
    global->SetKey("");
    AddChild<CMAlerts>(global, "alerts")->SetKey("");
    auto* services = AddChild<WebApi::NodeContainer>(root.get(), "services");
    services->SetKey("");
    AddChild<CMSMTP>(services, "smtp");
    AddChild<CMReports>(root.get(), "reports");
    AddChild<CMLogging>(root.get(), "logging");
    return root;
}

inline std::string ReadTestFile(const std::string& name) {
    std::ifstream in(VxSourcePath("tests/webapi/golden/" + name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Loads text into a new model.
struct MailModel {
    std::unique_ptr<WebApi::NodeContainer> root = BuildMailModel();
    CMyStringListT text;

    explicit MailModel(const std::string& content) {
        SetText(text, content);
        LoadModel(*root, text);
    }
    WebApi::Node& Node(const std::string& path) {
        WebApi::Node* node = At(root.get(), path);
        if (node == nullptr) throw std::runtime_error("no node " + path);
        return *node;
    }
    std::string Get(const std::string& path) { return GetJson(Node(path), text).body; }
    std::string Post(const std::string& path, const std::string& body) {
        return Outcome([&] { PostJson(Node(path), text, body); });
    }
};

}  // namespace webapi_test
