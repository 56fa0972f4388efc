#pragma once
// List entries for the list tests, built as the schema builds its classes:
// the constructor makes the children. A value-list entry here holds its
// whole line value as one text (the packed line formats of the real entries
// are read by their own classes), and a network rule takes the last word of
// its line as the permission set it names.

#include <string>

#include "TestSchema.h"
#include "webapi/model/CMKeywords.h"
#include "webapi/model/CMValidators.h"
#include "webapi/nodes/NodeObjectLists.h"
#include "webapi/nodes/NodeSeparatedLists.h"
#include "webapi/nodes/RequestState.h"

namespace webapi_test {

// One line of a value list: {"value": the rest of the line}.
class LineEntry : public WebApi::NodeObject {
public:
    LineEntry() { m_value = ConfModel::AddChild<CMString>(this, "value"); }

    void Load() override {
        FString_G section = GetSectionPath();
        FString value;
        ReadValueAt(section.CStr(), value);
        m_value->SetValueText(value.CStr());
        LoadedLine(value.CStr());
    }
    // Leaves the line value in the pending value text.
    void SetFromJson(const WebApi::JsonValueRef& ref) override {
        const WebApi::JsonValue& line = ref.FindMember("value");
        m_value->SetFromJson(WebApi::JsonValueRef(line, m_value));
        LoadedLine(m_value->GetValueText().CStr());
    }
    // A PUT writes the entry's line itself.
    void ApplyJson(const WebApi::JsonValue& value) override {
        SetFromJson(WebApi::JsonValueRef(value, this));
        QueuePendingSet();
    }

protected:
    virtual void LoadedLine(const char*) {}

private:
    CMString* m_value;
};

// A network rule: its line ends with the name of a permission set.
class RuleEntry : public LineEntry {
public:
    RuleEntry() {
        m_set = ConfModel::AddChild<WebApi::NodeObjectRef<CMPermissionSet>>(this, "permission_set");
        m_set->SetDefault("");
        m_set->SetTargetSection("ACCESS/PERMISSIONS");
    }

protected:
    void LoadedLine(const char* line) override {
        std::string text = line;
        size_t blank = text.find_last_of(' ');
        m_set->SetValueText(blank == std::string::npos ? "" : text.substr(blank + 1).c_str());
    }

private:
    WebApi::NodeObjectRef<CMPermissionSet>* m_set;
};

// A remote-manager user with two of its settings.
class TestUser : public CMRemoteManagerUser {
public:
    TestUser() {
        Text(this, "rights", "read");
        ConfModel::AddChild<WebApi::NodeCommaSeparatedList<CMSubnet>>(this, "allowip")->SetRequired(false);
    }
};

// A permission set with its rules.
class TestPermissionSet : public CMPermissionSet {
public:
    TestPermissionSet() {
        Text(this, "extends", "");
        ConfModel::AddChild<WebApi::NodeObjectListOfValues<LineEntry>>(this, "urls")->SetKey("URLS");
    }
};

using UrlLists = WebApi::NodeObjectListOfSections<WebApi::NodeNewlineSeparatedList<CMURL>>;
using FileLists = WebApi::NodeObjectListOfSections<WebApi::NodeNewlineSeparatedList<CMFile>>;
using ContentTypeLists = WebApi::NodeObjectListOfSections<WebApi::NodeNewlineSeparatedList<CMString>>;
using BrowserLists = WebApi::NodeObjectListOfSections<WebApi::NodeNewlineSeparatedList_RemoveOrder<CMString>>;
using NetworkGroups = WebApi::NodeObjectListOfSections<WebApi::NodeNewlineSeparatedList<CMIpAddress>>;

// The object lists of the factory configuration's layout, with the
// references that name their entries.
inline std::unique_ptr<CMConfig> BuildObjectListModel() {
    auto root = std::make_unique<CMConfig>(kNoChildren);
    root->SetName("config");

    auto* smtp = AddChild<WebApi::NodeContainer>(root.get(), "smtp");
    auto* scans = AddChild<CMScanSettings>(smtp, "scansettings");
    AddChild<WebApi::NodeObjectListOfSections<WebApi::NodeObject>>(scans, "scansettings");
    scans->BindConfig();

    auto* pop3 = AddChild<CMPOP3Proxy>(root.get(), "pop3proxy");
    pop3->SetKey("POP3_PROXY");
    AddChild<WebApi::NodeObjectRef<CMScanSetting>>(pop3, "scanner_rule")->SetDefault("");
    pop3->BindConfig();

    auto* access = AddChild<Bare<CMAccess>>(root.get(), "access");
    AddChild<UrlLists>(access, "url_lists");
    AddChild<FileLists>(access, "file_lists");
    AddChild<ContentTypeLists>(access, "contenttype_lists");
    AddChild<BrowserLists>(access, "browser_lists");
    auto* permissions = AddChild<CMPermissions>(access, "permissions");
    AddChild<WebApi::NodeObjectListOfSections<TestPermissionSet>>(permissions, "permission_sets");
    permissions->BindConfig();
    auto* networks = AddChild<CMNetworks>(access, "networks");
    AddChild<WebApi::NodeObjectListOfValues<RuleEntry>>(networks, "rules");
    AddChild<NetworkGroups>(networks, "groups");
    networks->BindConfig();
    access->BindConfig();

    auto* remote = AddChild<Bare<CMRemoteManager>>(root.get(), "remotemanager");
    auto* users = AddChild<WebApi::NodeObjectListOfSections<TestUser>>(remote, "users");
    users->SetProtectedNames("ROOT");
    remote->BindConfig();

    root->BindConfig();
    return root;
}

}  // namespace webapi_test
