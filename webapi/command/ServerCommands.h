#pragma once
// "command/server/update|restart|noop": service commands sent through the
// session's remote-manager connection; each answers what the service
// replied. Update and restart are refused to an account without the write
// right (ConfigurationNotApplied) before anything is sent.

#include "webapi/nodes/NodeHandler.h"

namespace ConfModel {

// Starts an update run: UpdateStarted, UpdateAlreadyRunning (also when
// automatic updates are turned off), or ServerCommandFailed.
class ServerUpdate : public WebApi::NodeCommand {
public:
    WebApi::Response Execute() override;
};

// RestartInitiated when the service took the request, else
// ServerCommandFailed. The web API's own connection may break while the
// service restarts.
class ServerRestart : public WebApi::NodeCommand {
public:
    WebApi::Response Execute() override;
};

// Ok when the service answered the NOOP, else ServerCommandFailed. The GUI
// posts it to keep its session alive.
class ServerNoop : public WebApi::NodeCommand {
public:
    WebApi::Response Execute() override;
};

}  // namespace ConfModel
