#pragma once
// JSON answers about the service, fetched through the session's remote
// manager connection: who is logged in, the information store, the malware
// found so far and the statistics.

#include "webapi/info/ConfigTree2Json.h"
#include "webapi/nodes/NodeHandler.h"

namespace ConfModel {

// {"rights": access, "username": user[, "write_locked": {"user", "host"[, "since"]}]}
// ("since": when the holder took the lock, seconds since 1970).
class CMLogin : public WebApi::NodeDynamic_JsonResult {
public:
    void WriteJson(WebApi::JsonValue& out) override;
};

// {"global": ..., "modules": ..., "update": ...}: those sections of the
// information store; ServerCommandFailed at the first failing request.
class CMServer : public detail::ConfigTree2Json, public WebApi::NodeDynamic_JsonResult {
public:
    void WriteJson(WebApi::JsonValue& out) override;
};

// The information store's "virusfound" section; ServerCommandFailed.
class CMMalware : public detail::ConfigTree2Json, public WebApi::NodeDynamic_JsonResult {
public:
    void WriteJson(WebApi::JsonValue& out) override;
};

// The statistics tree (STATS CFGTREE); ServerCommandFailed.
class CMStats : public detail::ConfigTree2Json, public WebApi::NodeDynamic_JsonResult {
public:
    void WriteJson(WebApi::JsonValue& out) override;
};

}  // namespace ConfModel
