#pragma once
// The top node of the web API tree ("/api"). Its "config" child is the
// configuration model of the session whose request is being served; the
// other children ("info", "command") are attached with AddChild at start
// and owned by the root.

#include "webapi/nodes/Node.h"

namespace ConfModel {

class CMRoot : public WebApi::Node {
public:
    // "config" (exactly so, lower case): the current session's model, null without a
    // session or model; other names: the attached children.
    WebApi::Node* FindChild(const char* name) override;
};

}  // namespace ConfModel
