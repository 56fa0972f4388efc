#include "webapi/command/ServerCommands.h"

#include "webapi/info/SessionAccess.h"
#include "webapi/nodes/ChangeRight.h"
#include "webapi/result/WebApiException.h"
#include "webapi/server/Session.h"

namespace ConfModel {

namespace {

WebApi::Response Answer(const WebApi::ResultCode& result) {
    WebApi::Response response;
    response.result = &result;
    return response;
}

// The session of a command that changes the service: it needs the write
// lock, which it takes when it is free; else the refusal says who holds it.
WebApi::Session& LockingSession() {
    WebApi::RequireChangeRight();
    WebApi::Session& session = detail::RequestSession();
    FString_G reason;
    if (!session.TakeWriteLock(reason))
        throw WebApi::Exception(WebApi::Result::ServerCommandFailed, WebApi::Result::ServerCommandFailed.text,
                                reason.CStr());
    return session;
}

}  // namespace

WebApi::Response ServerUpdate::Execute() {
    WebApi::Session& session = LockingSession();
    switch (session.Client().ManualUpdate()) {
        case 230:
            return Answer(WebApi::Result::UpdateStarted);
        case 231:
            return Answer(WebApi::Result::UpdateAlreadyRunning);
        default:
            session.RefuseCommand();
    }
}

WebApi::Response ServerRestart::Execute() {
    WebApi::Session& session = LockingSession();
    if (!session.Client().ServerRestart()) session.RefuseCommand();
    return Answer(WebApi::Result::RestartInitiated);
}

WebApi::Response ServerNoop::Execute() {
    WebApi::Session& session = detail::RequestSession();
    if (!session.Client().Noop()) session.RefuseCommand();
    return Answer(WebApi::Result::Ok);
}

}  // namespace ConfModel
