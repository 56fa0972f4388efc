#pragma once
// The "command" branch of the web API tree: server/update, server/restart,
// server/noop and ldap/checkauth.

#include "webapi/nodes/NodeHandler.h"

namespace ConfModel {

class CMRootCommand : public WebApi::Node {
public:
    // Named "command", with its children in that order.
    CMRootCommand();
};

}  // namespace ConfModel
