#pragma once
// "info/password": GET lists the users of the internal user store (PASSWD
// LIST as JSON); POST {"user": name, "password": text or null} sets or
// clears one user's password through the remote manager.

#include "webapi/info/ConfigTree2Json.h"
#include "webapi/nodes/NodeHandler.h"

namespace ConfModel {

class SetPassword : public detail::ConfigTree2Json, public WebApi::NodeDynamic_JsonQueryAndResult {
public:
    // ServerCommandFailed when the list cannot be read.
    void WriteJson(WebApi::JsonValue& out) override;
    // ConfigurationNotApplied for an account without the write right,
    // before anything is sent. WrongInputType for a body that is not an
    // object, a user that is not a string or a password that is neither a
    // string nor null (or missing).
    // Answers what the store did: PasswordChanged or PasswordCleared (an
    // empty password clears it, as the protocol cannot carry one), and
    // ErrorUpdatingPasswordStore when it refused.
    WebApi::Response Query(const WebApi::JsonDocument& document) override;
};

}  // namespace ConfModel
