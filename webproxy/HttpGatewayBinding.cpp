// Gives the HTTP listener its session entry at start-up, so that a
// connection to the HTTP proxy port is served by the HTTP gateway.

#include "service/listen/SocketListenerTable.h"
#include "service/main/StartupBindings.h"
#include "webproxy/HTTPgw.h"

namespace {

void BindHttpGateway() { g_listenHTTP.SetSessionEntry(HTTPgw::Session); }

struct Registration {
    Registration() { g_startupBindings.bindGateways = &BindHttpGateway; }
};

Registration g_registration;

}  // namespace
