/*
 * Builds a node tree in memory and runs loads, GETs and POSTs on it directly, with no server or
 * connection. A test builds a tree, fills a line list with SetText, calls LoadModel, and then uses
 * GetJson or PostJson with that same list. LoadModel, GetJson and PostJson each open a request
 * scope on the list for the length of the call, so the list must outlive the call.
 */
#pragma once
// A small configuration model for the framework tests: the real model
// classes with a subset of their children, bound to the layout of the
// built-in default configuration; and helpers that load a text, GET a node
// and POST a body as the HTTP layer would.

#include <memory>
#include <string>
#include <vector>

#include "core/containers/CMyStringListT.h"
#include "webapi/model/CMContainers.h"
#include "webapi/model/CMValues.h"
#include "webapi/model/ModelBuilder.h"
#include "webapi/nodes/RequestState.h"

namespace webapi_test {

using namespace ConfModel;

// A schema container without the children of its constructor, for the
// stand-in models that build their own subset.
template <class T>
struct Bare : T {
    Bare() : T(kNoChildren) {}
};

inline CMFlag* Flag(WebApi::Node* parent, const char* name, bool def) {
    auto* node = AddChild<CMFlag>(parent, name);
    node->SetDefault(def);
    return node;
}

inline CMInteger* Int(WebApi::Node* parent, const char* name, i32 def) {
    auto* node = AddChild<CMInteger>(parent, name);
    node->SetDefault(def);
    return node;
}

inline CMString* Text(WebApi::Node* parent, const char* name, const char* def) {
    auto* node = AddChild<CMString>(parent, name);
    node->SetDefault(def);
    return node;
}

// Containers are bound from the inside out: each one after its children were added, and the root
// last. Keep to that order when adding nodes, so that a binding finds its container's children in
// place.
inline std::unique_ptr<CMConfig> BuildTestModel() {
    auto root = std::make_unique<CMConfig>(kNoChildren);
    root->SetName("config");

    auto* global = AddChild<CMGlobal>(root.get(), "global");
    auto* paths = AddChild<CMPaths>(global, "paths");
    Text(paths, "tmppath", "tmp/");
    Text(paths, "storepath", "store/");
    paths->BindConfig();
    auto* ldap = AddChild<CMLDAP>(global, "ldap");
    Text(ldap, "authldapurl", "");
    ldap->BindConfig();
    global->BindConfig();

    auto* cluster = AddChild<CMCluster>(root.get(), "cluster");
    Flag(cluster, "enable", false);
    Text(cluster, "members", "");
    cluster->BindConfig();

    auto* services = AddChild<Bare<CMServices>>(root.get(), "services");
    auto* http = AddChild<CMHTTPProxy>(services, "httpproxy");
    AddChild<CMFlag>(http, "enable");  // its default comes from the binding hook
    Int(http, "http_port", 8080);
    http->BindConfig();
    auto* ftp = AddChild<CMFTPProxy>(services, "ftpproxy");
    Flag(ftp, "enable", false);
    Int(ftp, "ftp_port", 2100);
    Text(ftp, "anonymous_password", "");
    ftp->BindConfig();
    auto* pop3 = AddChild<CMPOP3Proxy>(services, "pop3proxy");
    Flag(pop3, "enable", false);
    pop3->BindConfig();
    auto* imap = AddChild<CMIMAPProxy>(services, "imapproxy");
    Flag(imap, "enable", false);
    imap->BindConfig();
    auto* smtp = AddChild<Bare<CMSMTP>>(services, "smtp");
    Flag(smtp, "enable", false);
    auto* receive = AddChild<CMReceive>(smtp, "receive");
    auto* greylist = AddChild<CMGreylist>(receive, "greylist");
    Int(greylist, "minlastseen", 0);
    greylist->BindConfig();
    receive->BindConfig();
    smtp->BindConfig();
    services->BindConfig();

    auto* access = AddChild<Bare<CMAccess>>(root.get(), "access");
    auto* lockpage = AddChild<CMLockPage>(access, "lockpage");
    Int(lockpage, "session_timeout", 3600);
    lockpage->BindConfig();
    access->BindConfig();

    auto* remote = AddChild<Bare<CMRemoteManager>>(root.get(), "remotemanager");
    auto* webapi = AddChild<CMWebAPIServer>(remote, "webapiserver");
    Int(webapi, "listen", 443);
    webapi->BindConfig();
    remote->BindConfig();

    auto* internet = AddChild<Bare<CMInternet>>(root.get(), "internet");
    Int(internet, "http_port", 8080);
    internet->BindConfig();

    auto* logging = AddChild<Bare<CMLogging>>(root.get(), "logging");
    auto* debug = AddChild<CMLog_Debug>(logging, "log_debug");
    Flag(debug, "enable", false);
    debug->BindConfig();
    logging->BindConfig();

    root->BindConfig();
    return root;
}

// The node at a slash path of child names below root ("services/httpproxy").
inline WebApi::Node* At(WebApi::Node* root, const std::string& path) {
    WebApi::Node* node = root;
    size_t pos = 0;
    // For "services/httpproxy" the first pass looks up characters 0 to 7 and moves to 9, the
    // second looks up the rest and moves to 19, past the size of 18, which ends the loop. A name
    // that is not found ends it with null. An empty path looks for a child with an empty name and
    // does not give the root.
    while (node && pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        node = node->FindChild(path.substr(pos, end - pos).c_str());
        pos = end + 1;
    }
    return node;
}

inline std::string ConfigPathOf(WebApi::Node* root, const std::string& path) {
    auto* node = dynamic_cast<WebApi::NodeConf*>(At(root, path));
    // Reached for a wrong path and also for a node that is not a NodeConf. The returned marker
    // makes a comparison fail with the path in its message, where a null pointer would crash.
    if (node == nullptr) return "<no node " + path + ">";
    return node->GetConfigPath().CStr();
}

inline void SetText(CMyStringListT& list, const std::string& text) {
    list.RemoveAll();
    size_t pos = 0;
    // A last line without a line feed is still added, and a closing line feed adds no empty line:
    // "a\r\nb" and "a\nb\n" both give the lines a and b. Empty text leaves the list empty.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        size_t length = end - pos;
        // The length test comes first because an empty line at the very start has no character
        // before it to look at.
        if (length > 0 && text[end - 1] == '\r') length--;  // lines as the stream reader gives them
        list.AddTail(text.data() + pos, length);
        pos = end + 1;
    }
}

// Undoes SetText only for a text that ends in a line feed and has no carriage returns before its
// line feeds. An empty list gives an empty string.
inline std::string Joined(const CMyStringListT& list) {
    std::string out;
    for (auto* n = list.head; n; n = n->next)
        out += std::string(n->Text()) + "\n";
    return out;
}

inline void LoadModel(WebApi::NodeConf& node, CMyStringListT& text) {
    // Both scopes are named locals, so they last until the load has finished and then end in
    // reverse order. An unnamed temporary would already be gone when Load runs.
    WebApi::RequestScope scope(&text);
    WebApi::ConfigReadScope read;
    node.Load();
}

struct Captured {
    std::string body;
    // The length of each write call in order, so a test can see in what portions an answer was
    // sent as well as its content.
    std::vector<size_t> pieces;
};

inline void CaptureWrite(void* arg, const void* data, u32 length) {
    // The pointer is the one GetJson puts into the response, so it must point to a Captured.
    auto* c = static_cast<Captured*>(arg);
    c->body.append(static_cast<const char*>(data), length);
    c->pieces.push_back(length);
}

// GET on node with the text as the request's configuration text.
inline Captured GetJson(WebApi::Node& node, CMyStringListT& text, std::string* contentType = nullptr) {
    Captured c;
    WebApi::Response response;
    response.write = CaptureWrite;
    // The response holds the address of a local, so writing through it is valid only while this
    // function runs.
    response.arg = &c;
    WebApi::RequestScope scope(&text);
    node.Get(response);
    if (contentType) *contentType = response.contentType.CStr();
    return c;
}

inline WebApi::Response PostJson(WebApi::Node& node, CMyStringListT& text, const std::string& body,
                                 const char* contentType = "application/json") {
    WebApi::RequestScope scope(&text);
    // The request is built from the string's pointer and size, so the body has to stay alive and
    // unchanged until Post returns.
    WebApi::RequestBody request{body.data(), body.size()};
    return node.Post(request, contentType);
}

}  // namespace webapi_test
