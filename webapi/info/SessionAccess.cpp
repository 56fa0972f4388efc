#include "webapi/info/SessionAccess.h"

#include "webapi/result/WebApiException.h"

namespace ConfModel::detail {

WebApi::Session& RequestSession() {
    WebApi::Session* session = WebApi::CurrentSession();
    if (session == nullptr) WebApi::ThrowWebApiException();
    return *session;
}

void RequireWriteRight() {
    const FString_G& access = RequestSession().Login().access;
    if (!access.Equals("write") && !access.Equals("write_locked"))
        throw WebApi::Exception(WebApi::Result::NotAuthorized, "");
}

}  // namespace ConfModel::detail
