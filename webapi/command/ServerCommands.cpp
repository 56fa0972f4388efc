#include "webapi/command/ServerCommands.h"

#include "webapi/info/SessionAccess.h"
#include "webapi/nodes/ChangeRight.h"

namespace ConfModel {

namespace {

WebApi::Response Answer(const WebApi::ResultCode& result) {
    WebApi::Response response;
    response.result = &result;
    return response;
}

}  // namespace

WebApi::Response ServerUpdate::Execute() {
    WebApi::RequireChangeRight();
    switch (detail::RequestSession().Client().ManualUpdate()) {
        case 230:
            return Answer(WebApi::Result::UpdateStarted);
        case 231:
            return Answer(WebApi::Result::UpdateAlreadyRunning);
        default:
            return Answer(WebApi::Result::ServerCommandFailed);
    }
}

WebApi::Response ServerRestart::Execute() {
    WebApi::RequireChangeRight();
    const bool accepted = detail::RequestSession().Client().ServerRestart();
    return Answer(accepted ? WebApi::Result::RestartInitiated : WebApi::Result::ServerCommandFailed);
}

WebApi::Response ServerNoop::Execute() {
    const bool answered = detail::RequestSession().Client().Noop();
    return Answer(answered ? WebApi::Result::Ok : WebApi::Result::ServerCommandFailed);
}

}  // namespace ConfModel
