#include "webapi/info/SessionAccess.h"

#include "webapi/nodes/ChangeRight.h"
#include "webapi/result/WebApiException.h"

namespace ConfModel::detail {

WebApi::Session& RequestSession() {
    WebApi::Session* session = WebApi::CurrentSession();
    if (session == nullptr) WebApi::ThrowWebApiException();
    return *session;
}

void RequireWriteRight() {
    // Refused as every other call of a read-only account is: a 401 would
    // tell the console that the session has ended.
    WebApi::Session& session = RequestSession();
    if (!session.HasWriteRight()) WebApi::RefuseReadOnlyAccount(session.UserName());
}

}  // namespace ConfModel::detail
