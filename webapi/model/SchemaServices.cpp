// The proxy services of the schema. Each proxy keeps its settings in its
// own section, except its on/off flag, which lives in the section SERVICES
// under the service's key. A proxy loads and applies its children in a
// fixed order, the flag first and the listen list last.

#include <cstring>
#include <initializer_list>

#include "webapi/model/CMContainers.h"
#include "webapi/model/CMValidators.h"
#include "webapi/model/CMValues.h"
#include "webapi/model/EntryFields.h"
#include "webapi/model/SchemaValues.h"
#include "webapi/nodes/NodePrimitive.h"
#include "webapi/nodes/RequestState.h"

namespace ConfModel {

namespace {

using Listener = WebApi::NodeCommaSeparatedList_Listener<CMIpWithPort>;

void AddListener(WebApi::Node* proxy) { AddOptionalList<Listener>(proxy, "listen"); }

// The five children of a mail proxy; X is its protocol ("imap").
template <class T>
void AddMailProxy(WebApi::Node* services, const char* name, const char* protocol, i32 port) {
    auto* proxy = ConfModel::AddChild<T>(services, name);
    AddValue<CMFlag>(proxy, "enable", false);
    ConfModel::AddChild<WebApi::NodeObjectRef<CMScanSetting>>(proxy, "scanner_rule");
    AddListener(proxy);
    FString_G server;
    server.AssignCStr(protocol);
    server.AppendCString("_server");
    AddText<CMIpOrHostname>(proxy, server.CStr(), "");
    server.AppendCString("_port");
    AddValue<CMPort>(proxy, server.CStr(), port);
    proxy->BindConfig();
}

bool Listed(const WebApi::Node* child, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (WebApi::SameName(const_cast<FString_G&>(child->Name()).CStr(), name)) return true;
    return false;
}

// Loads the named children in this order, then the listen list. A proxy
// with other children (a stand-in) loads them in between, in child order.
void LoadInOrder(WebApi::Node& proxy, std::initializer_list<const char*> children) {
    for (const char* child : children)
        if (auto* node = dynamic_cast<WebApi::NodeConf*>(proxy.FindChild(child))) node->Load();
    for (u64 i = 0; i < proxy.ChildCount(); ++i) {
        auto* node = dynamic_cast<WebApi::NodeConf*>(proxy.ChildAt(i));
        if (node != nullptr && !Listed(node, children) && !Listed(node, {"listen"})) node->Load();
    }
    if (auto* listen = dynamic_cast<WebApi::NodeConf*>(proxy.FindChild("listen"))) listen->Load();
}

// Stores the named members in this order (absent and null members keep
// their values), then the listen list when the object has one. The proxy
// itself leaves no text to write.
void StoreInOrder(WebApi::Node& proxy, const WebApi::JsonValueRef& value,
                  std::initializer_list<const char*> members) {
    for (const char* member : members)
        if (auto* node = dynamic_cast<WebApi::NodeConf*>(proxy.FindChild(member)))
            node->StoreJson(&value.FindMember(member));
    const WebApi::JsonValue& object = value.Value();
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        // A name with a zero inside names no child.
        if (strlen(it->name.GetString()) != it->name.GetStringLength()) continue;
        auto* node = dynamic_cast<WebApi::NodeConf*>(proxy.FindChild(it->name.GetString()));
        if (node == nullptr || Listed(node, members) || Listed(node, {"listen"})) continue;
        node->StoreJson(&it->value);
    }
    const WebApi::JsonValue& listen = value.FindMember("listen");
    auto* list = dynamic_cast<WebApi::NodeConf*>(proxy.FindChild("listen"));
    if (list != nullptr && !listen.IsNull()) list->ApplyJson(listen);
    WebApi::Request().pendingValue.Empty();
}

}  // namespace

CMServices::CMServices() {
    auto* ftp = ConfModel::AddChild<CMFTPProxy>(this, "ftpproxy");
    AddText<CMPassword>(ftp, "anonymous_password", "anonymous@example.com");
    AddValue<CMFlag>(ftp, "use_outgoing_passive", true);
    AddListener(ftp);
    AddValue<CMFlag>(ftp, "enable", true);
    ftp->BindConfig();

    AddMailProxy<CMIMAPProxy>(this, "imapproxy", "imap", 143);
    AddMailProxy<CMPOP3Proxy>(this, "pop3proxy", "pop3", 110);
    AddMailProxy<CMNNTPProxy>(this, "nntpproxy", "nntp", 119);
    AddMailProxy<CMSMTPProxy>(this, "smtpproxy", "smtp", 25);
    ConfModel::AddChild<CMSMTP>(this, "smtp");

    auto* http = ConfModel::AddChild<CMHTTPProxy>(this, "httpproxy");
    AddListener(http);
    AddValue<CMFlag>(http, "enable", true);
    http->BindConfig();
    BindConfig();
}

void CMFTPProxy::Load() { LoadInOrder(*this, {"enable", "anonymous_password", "use_outgoing_passive"}); }
void CMHTTPProxy::Load() { LoadInOrder(*this, {"enable"}); }
void CMIMAPProxy::Load() { LoadInOrder(*this, {"enable", "scanner_rule", "imap_server", "imap_server_port"}); }
void CMPOP3Proxy::Load() { LoadInOrder(*this, {"enable", "scanner_rule", "pop3_server", "pop3_server_port"}); }
void CMNNTPProxy::Load() { LoadInOrder(*this, {"enable", "scanner_rule", "nntp_server", "nntp_server_port"}); }
void CMSMTPProxy::Load() { LoadInOrder(*this, {"enable", "scanner_rule", "smtp_server", "smtp_server_port"}); }

void CMFTPProxy::SetFromJson(const WebApi::JsonValueRef& value) {
    StoreInOrder(*this, value, {"enable", "anonymous_password", "use_outgoing_passive"});
}
void CMHTTPProxy::SetFromJson(const WebApi::JsonValueRef& value) { StoreInOrder(*this, value, {"enable"}); }
void CMIMAPProxy::SetFromJson(const WebApi::JsonValueRef& value) {
    StoreInOrder(*this, value, {"enable", "scanner_rule", "imap_server", "imap_server_port"});
}
void CMPOP3Proxy::SetFromJson(const WebApi::JsonValueRef& value) {
    StoreInOrder(*this, value, {"enable", "scanner_rule", "pop3_server", "pop3_server_port"});
}
void CMNNTPProxy::SetFromJson(const WebApi::JsonValueRef& value) {
    StoreInOrder(*this, value, {"enable", "scanner_rule", "nntp_server", "nntp_server_port"});
}
void CMSMTPProxy::SetFromJson(const WebApi::JsonValueRef& value) {
    StoreInOrder(*this, value, {"enable", "scanner_rule", "smtp_server", "smtp_server_port"});
}

}  // namespace ConfModel
