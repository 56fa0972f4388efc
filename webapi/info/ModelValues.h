#pragma once
// The "info" branch of the web API tree (login, name lists, configuration
// text, support archive, passwords, server information, malware,
// statistics, logs and reports) and the function that hangs it and the
// "command" branch below the tree's root.

#include "webapi/nodes/Node.h"

namespace ConfModel {

class CMModelValues : public WebApi::Node {
public:
    // Named "info", with its children in their fixed order.
    CMModelValues();
};

// Appends "info" and then "command" to root's children.
void AttachInfoAndCommand(WebApi::Node* root);

}  // namespace ConfModel
