/*
 * Builds the command branch in the constructor: each named group is added first, because the
 * command nodes are then attached to the pointer that AddNamedChild returns.
 */
#include "webapi/command/RootCommand.h"

#include "webapi/command/LdapCheckAuth.h"
#include "webapi/command/ServerCommands.h"
#include "webapi/info/TreeBuild.h"

namespace ConfModel {

CMRootCommand::CMRootCommand() {
    SetName("command");
    WebApi::Node* server = AddNamedChild(this, "server");
    detail::AddNode<ServerUpdate>(server, "update");
    detail::AddNode<ServerRestart>(server, "restart");
    detail::AddNode<ServerNoop>(server, "noop");
    WebApi::Node* ldap = AddNamedChild(this, "ldap");
    detail::AddNode<LdapCheckAuth>(ldap, "checkauth");
}

}  // namespace ConfModel
