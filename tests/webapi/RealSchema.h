#pragma once
// The configuration model as the web API builds it (the real schema), over
// a configuration text, with the request operations of the HTTP layer.

#include <memory>
#include <string>

#include "ApiErrors.h"
#include "TestSchema.h"
#include "config/DefaultConfig.h"

namespace webapi_test {

inline std::string DefaultConfigText() { return std::string(g_defaultConfigText, g_defaultConfigLength); }

struct SchemaModel {
    std::unique_ptr<ConfModel::CMConfig> root = std::make_unique<ConfModel::CMConfig>();
    CMyStringListT text;

    explicit SchemaModel(const std::string& configText) {
        root->SetName("config");
        SetText(text, configText);
        LoadModel(*root, text);
    }
    // Builds the model again from the text as it is now (a session reload).
    void Reload() {
        root = std::make_unique<ConfModel::CMConfig>();
        root->SetName("config");
        LoadModel(*root, text);
    }
    WebApi::Node* Node(const std::string& path) { return path.empty() ? root.get() : At(root.get(), path); }
    // The JSON of a GET, or "<no node>".
    std::string Get(const std::string& path) {
        WebApi::Node* node = Node(path);
        return node ? GetJson(*node, text).body : "<no node " + path + ">";
    }
    // "ok" or the error answer of a POST.
    std::string Post(const std::string& path, const std::string& body) {
        WebApi::Node* node = Node(path);
        if (node == nullptr) return "<no node " + path + ">";
        return Outcome([&] {
            auto response = PostJson(*node, text, body);
            if (response.result != &WebApi::Result::Ok) throw WebApi::Exception(*response.result, "");
        });
    }
    std::string Put(const std::string& list, const std::string& name, const std::string& body) {
        WebApi::Node* node = Node(list);
        if (node == nullptr) return "<no node " + list + ">";
        WebApi::RequestScope scope(&text);
        WebApi::RequestBody request{body.data(), body.size()};
        return Outcome([&] { node->Put(name.c_str(), request, "application/json"); });
    }
    std::string Delete(const std::string& list, const std::string& name) {
        WebApi::Node* node = Node(list);
        if (node == nullptr) return "<no node " + list + ">";
        WebApi::RequestScope scope(&text);
        return Outcome([&] { node->Delete(name.c_str()); });
    }
    std::string Text() const { return Joined(text); }
};

}  // namespace webapi_test
