#include "webapi/info/SessionAccess.h"

#include "webapi/result/WebApiException.h"

namespace ConfModel::detail {

WebApi::Session& RequestSession() {
    WebApi::Session* session = WebApi::CurrentSession();
    if (session == nullptr) WebApi::ThrowWebApiException();
    return *session;
}

void RequireWriteRight() {
    if (!RequestSession().HasWriteRight())
        throw WebApi::Exception(WebApi::Result::NotAuthorized, "");
}

}  // namespace ConfModel::detail
