/*
 * Builds the fixed "info" branch and hangs it, followed by the command branch, below the root it
 * is given. Each AddNode call creates a node, names it and appends it to its parent, so the order
 * of the calls is the order of the children. Nodes are passed on as raw pointers once appended,
 * which lets a parent made here take children of its own.
 */
#include "webapi/info/ModelValues.h"

#include "webapi/command/RootCommand.h"
#include "webapi/info/Configuration.h"
#include "webapi/info/ExportLog.h"
#include "webapi/info/HtmlReport.h"
#include "webapi/info/InfoLists.h"
#include "webapi/info/LocalConf.h"
#include "webapi/info/ServerInfo.h"
#include "webapi/info/SetPassword.h"
#include "webapi/info/SupportZip.h"
#include "webapi/info/TreeBuild.h"

namespace ConfModel {

CMModelValues::CMModelValues() {
    using detail::AddNode;
    SetName("info");
    AddNode<CMLogin>(this, "login");
    AddNode<CMUDBCategories>(this, "categories");
    AddNode<CMUDBCountries>(this, "countries");
    AddNode<CMUDBContinents>(this, "continents");
    // The pointer is kept because "default" and "commit" hang below "config", not below "info".
    CMConfiguration* config = AddNode<CMConfiguration>(this, "config");
    AddNode<CMConfiguration::Default>(config, "default");
    AddNode<CMConfiguration::Commit>(config, "commit");
    AddNode<CMSupportZip>(this, "supportzip");
    AddNode<SetPassword>(this, "password");
    AddNode<CMServer>(this, "server");
    AddNode<CMMalware>(this, "malware");
    AddNode<CMStats>(this, "stats");
    AddNode<CMLocalConf>(this, "localconf");
    WebApi::Node* log = AddNamedChild(this, "log");
    // Each pair is a node name and the argument for CMExportLog: the node "mail" below "log" is
    // made with "MAIL".
    static const char* const kLogs[][2] = {
        {"alerts", "ALERTS"}, {"update", "UPDATE"}, {"proxy", "PROXY"}, {"mail", "MAIL"}, {"global", "GLOBAL"}};
    for (const auto& entry : kLogs) AddNode<CMExportLog>(log, entry[0], entry[1]);
    AddNode<HtmlReport>(this, "report");
}

void AttachInfoAndCommand(WebApi::Node* root) {
    detail::AddNode<CMModelValues>(root, "info");
    detail::AddNode<CMRootCommand>(root, "command");
}

}  // namespace ConfModel
