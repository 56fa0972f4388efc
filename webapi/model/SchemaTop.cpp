// The top of the configuration schema: the top node with its branches in
// JSON order, the general settings, the remote manager with its users, the
// cluster, the upstream proxy, WCCP, automatic update and the messenger.
// Defaults are those of the built-in default configuration, so that a text
// without a key shows the value the service runs with.

#include "webapi/model/CMContainers.h"
#include "webapi/model/CMKeywords.h"
#include "webapi/model/CMValidators.h"
#include "webapi/model/CMValues.h"
#include "webapi/model/ModelLists.h"
#include "webapi/model/SchemaValues.h"

namespace ConfModel {

namespace {

// The messenger settings; the schema shows them twice (global and top).
CMMessenger* AddMessenger(WebApi::Node* parent, const char* name) {
    // Each call makes a separate node with its own children, so the global and the top messenger
    // are two objects; nothing here copies a value from one to the other.
    auto* messenger = ConfModel::AddChild<CMMessenger>(parent, name);
    AddText<CMString>(messenger, "smtpserver", "");
    AddText<CMEmailAddress>(messenger, "systemadmin", "");
    messenger->BindConfig();
    return messenger;
}

// Every nested node is bound after its children and before global itself. The alerts branch needs
// only AddChild, because its constructor builds and binds its content.
void AddGlobal(WebApi::Node* parent) {
    auto* global = ConfModel::AddChild<CMGlobal>(parent, "global");
    AddMessenger(global, "messenger");

    auto* ldap = ConfModel::AddChild<CMLDAP>(global, "ldap");
    // An empty default differs from null: the three LDAP texts may be absent and then show as
    // empty, where null would make them required.
    AddText<CMString>(ldap, "authldapurl", "");
    AddText<CMString>(ldap, "authldapbinddn", "");
    AddText<CMPassword>(ldap, "authldapbindpassword", "");
    ldap->BindConfig();

    auto* paths = ConfModel::AddChild<CMPaths>(global, "paths");
    AddText<CMPath>(paths, "quarantinepath", "quarantine/");
    AddText<CMPath>(paths, "storepath", "store/");
    AddText<CMPath>(paths, "tmppath", "tmp/");
    paths->BindConfig();

    ConfModel::AddChild<CMAlerts>(global, "alerts");
    global->BindConfig();
}

// The cluster starts switched off with no members, and the optional list lets that state stand.
void AddCluster(WebApi::Node* parent) {
    auto* cluster = ConfModel::AddChild<CMCluster>(parent, "cluster");
    AddValue<CMFlag>(cluster, "enable", false);
    AddOptionalList<WebApi::NodeBlankSeparatedList<CMIpOrHostname>>(cluster, "members");
    cluster->BindConfig();
}

void AddWccp(WebApi::Node* parent) {
    auto* wccp = ConfModel::AddChild<CMWCCP>(parent, "wccp");
    AddValue<CMFlag>(wccp, "enable", false);
    AddValue<CMFlag>(wccp, "designated", false);
    AddText<CMIpAddress>(wccp, "ip_address", "");
    AddText<CMWccpRedirectionType>(wccp, "redirection_type", "gre");
    // Routers are separated by newlines, while the cluster members are separated by blanks. The
    // list class decides how stored text is split, so swapping it would misread existing
    // configurations.
    AddOptionalList<WebApi::NodeNewlineSeparatedList<CMIpAddress>>(wccp, "routers");
    wccp->BindConfig();
}

void AddAutoUpdate(WebApi::Node* parent) {
    auto* update = ConfModel::AddChild<CMAutoUpdate>(parent, "autoupdate");
    AddValue<CMFlag>(update, "enableautoupdate", true);
    update->BindConfig();
}

}  // namespace

// Moving a line here moves its branch in the JSON. Branches whose class builds its own children
// are added directly; the others go through the helpers above, since a plain AddChild would leave
// them empty.
CMConfig::CMConfig() {
    AddGlobal(this);
    ConfModel::AddChild<CMRemoteManager>(this, "remotemanager");
    ConfModel::AddChild<CMAccess>(this, "access");
    AddCluster(this);
    ConfModel::AddChild<CMServices>(this, "services");
    ConfModel::AddChild<CMReports>(this, "reports");
    ConfModel::AddChild<CMInternet>(this, "internet");
    AddWccp(this);
    AddAutoUpdate(this);
    AddMessenger(this, "messenger");
    ConfModel::AddChild<CMLogging>(this, "logging");
    BindConfig();
}

CMRemoteManager::CMRemoteManager() {
    AddValue<CMPort>(this, "port", 15639);
    AddText<CMIpAddress>(this, "ip", "127.0.0.1");
    AddOptionalList<WebApi::NodeCommaSeparatedList<CMSubnet>>(this, "allowip");
    AddText<CMRemoteManagerAuthMode>(this, "auth_mode", "internal_user");
    // SectionList is needed here because it creates users through the NewElement specialisation
    // below, which adds their children.
    auto* users = ConfModel::AddChild<SectionList<CMRemoteManagerUser>>(this, "users");
    users->SetProtectedNames("ROOT");
    auto* server = ConfModel::AddChild<CMWebAPIServer>(this, "webapiserver");
    AddOptionalList<WebApi::NodeCommaSeparatedList_Listener<CMIpWithPort>>(server, "listen");
    server->BindConfig();
    BindConfig();
}

// Builds a user with an optional address list and a nested rights node, which is bound before the
// user.
template <>
CMRemoteManagerUser* NewElement<CMRemoteManagerUser>(const char* name) {
    auto* user = WebApi::NewListElement<CMRemoteManagerUser>(name);
    AddOptionalList<WebApi::NodeCommaSeparatedList<CMSubnet>>(user, "allowip");
    auto* rights = ConfModel::AddChild<CMRights>(user, "rights");
    // Neither right gets a default here. Using AddValue instead would quietly give a value to a
    // user whose configuration has no such key.
    ConfModel::AddChild<CMFlag>(rights, "read");
    ConfModel::AddChild<CMFlag>(rights, "write");
    rights->BindConfig();
    user->BindConfig();
    return user;
}

// Each of the three ports shows 8080 even while its host is empty, so a port value alone does not
// tell whether a proxy is set; the host does.
CMInternet::CMInternet() {
    AddText<CMString>(this, "https_host", "");
    AddValue<CMPort>(this, "https_port", 8080);
    AddText<CMString>(this, "auth_user", "");
    AddText<CMPassword>(this, "auth_pass", "");
    AddOptionalList<WebApi::NodeNewlineSeparatedList<CMString>>(this, "excludedomains");
    AddText<CMString>(this, "http_host", "");
    AddValue<CMPort>(this, "http_port", 8080);
    AddValue<CMPort>(this, "ftp_port", 8080);
    AddText<CMString>(this, "ftp_host", "");
    BindConfig();
}

}  // namespace ConfModel
