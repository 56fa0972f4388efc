#pragma once
// The state shared by the operations of one "/api" request. The web API
// server handles one request at a time under its server lock, so this is
// one process-wide record without a lock of its own; it is valid only
// while that lock is held.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "webapi/json/JsonTypes.h"

namespace WebApi {

namespace NodeConf_CfgFile {
class Update;
}

struct RequestState {
    // The configuration text of the session that made the request; the
    // update operations edit this text and no other.
    CMyStringListT* configText = nullptr;
    // The open update transaction; null outside a change.
    NodeConf_CfgFile::Update* update = nullptr;
    // Set while a model is loaded and while a GET is evaluated: reads of the
    // configuration text are refused otherwise.
    bool readAllowed = false;
    // The text form of the value the last value node took from JSON.
    FString_G pendingValue;
    // The document that WriteJson fills while a response is rendered.
    JsonDocument* jsonDocument = nullptr;
    // The name of the current session's account when it has no write right
    // (every change is then refused); null otherwise and outside a session.
    const char* readOnlyAccount = nullptr;
};

RequestState& Request();

// Makes text the configuration text of the current request for the scope's
// lifetime; the previous one comes back at its end.
class RequestScope {
public:
    explicit RequestScope(CMyStringListT* text);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    CMyStringListT* m_previous;
};

// Allows reads of the configuration text for the scope's lifetime.
class ConfigReadScope {
public:
    ConfigReadScope();
    ~ConfigReadScope();
    ConfigReadScope(const ConfigReadScope&) = delete;
    ConfigReadScope& operator=(const ConfigReadScope&) = delete;

private:
    bool m_previous;
};

// The current request's configuration text; InternalError when none is set.
CMyStringListT& CurrentConfigText();

}  // namespace WebApi
