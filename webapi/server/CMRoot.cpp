#include "webapi/server/CMRoot.h"

#include "webapi/model/CMContainers.h"
#include "webapi/server/Session.h"

namespace ConfModel {

WebApi::Node* CMRoot::FindChild(const char* name) {
    if (WebApi::SameName(name, "config")) {
        WebApi::Session* session = WebApi::CurrentSession();
        return session != nullptr ? session->Model() : nullptr;
    }
    return Node::FindChild(name);
}

}  // namespace ConfModel
