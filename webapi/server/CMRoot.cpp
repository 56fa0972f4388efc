/*
 * Looks "config" up through the current session on each call, so one shared root yields each
 * session's own model.
 */
#include "webapi/server/CMRoot.h"

#include <string.h>

#include "webapi/model/CMContainers.h"
#include "webapi/server/Session.h"

namespace ConfModel {

WebApi::Node* CMRoot::FindChild(const char* name) {
    if (strcmp(name, "config") == 0) {
        WebApi::Session* session = WebApi::CurrentSession();
        return session != nullptr ? session->Model() : nullptr;
    }
    return Node::FindChild(name);
}

}  // namespace ConfModel
