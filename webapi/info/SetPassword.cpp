/*
 * Lists the users of the password store and changes one user's password, both through the current
 * session's remote manager client. A change checks the account's right first, then the types in
 * the body, and only then sends the request.
 */
#include "webapi/info/SetPassword.h"

#include "webapi/info/SessionAccess.h"
#include "webapi/json/JsonValueRef.h"
#include "webapi/nodes/ChangeRight.h"
#include "webapi/result/WebApiException.h"

namespace ConfModel {

void SetPassword::WriteJson(WebApi::JsonValue& out) {
    CMyStringListT tree;
    if (!detail::RequestSession().Client().ListPasswords(tree))
        throw WebApi::Exception(WebApi::Result::ServerCommandFailed, "");
    Convert(out, tree, "");
}

WebApi::Response SetPassword::Query(const WebApi::JsonDocument& document) {
    WebApi::RequireChangeRight();
    const WebApi::JsonValueRef body(document, this);
    const WebApi::JsonValue& password = body.FindMember("password");
    const WebApi::JsonValue& user = body.FindMember("user");
    // FindMember gives a null value for a missing member, so a missing user is refused here while
    // a missing password passes as null.
    if (!user.IsString()) body.ThrowWrongType("String");
    if (!password.IsNull() && !password.IsString()) body.ThrowWrongType("String");
    RemoteManagerClient& client = detail::RequestSession().Client();
    WebApi::Response response;
    // A null or missing password reaches the client as a null pointer.
    if (!client.SetPassword(user.GetString(), password.IsString() ? password.GetString() : nullptr)) {
        response.result = &WebApi::Result::ErrorUpdatingPasswordStore;
        return response;
    }
    // The store's reply tells a change from a clear.
    response.result = client.GetResponse().status == 231 ? &WebApi::Result::PasswordCleared
                                                          : &WebApi::Result::PasswordChanged;
    return response;
}

}  // namespace ConfModel
