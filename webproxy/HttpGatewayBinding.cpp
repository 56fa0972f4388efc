// Gives the HTTP listener its session entry at start-up, so that a
// connection to the HTTP proxy port is served by the HTTP gateway.

#include "service/listen/SocketListenerTable.h"
#include "service/main/StartupBindings.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HttpConnectionSetup.h"
#include "webproxy/HttpRequestStages.h"
// FTP proxy gateway
#include "webproxy/FTPgw.h"

namespace {

void BindHttpGateway() {
    g_listenHTTP.SetSessionEntry(HTTPgw::Session);
    // HTTP clients speak first: a silent connection holds no worker.
    g_listenHTTP.SetClientSpeaksFirst(true);
    // A redirected client that speaks within the time its session would
    // wait for it is collected there too.
    g_listenHTTP.SetRedirectedSilence(HTTPgw::kClientFirstMs);
    // Nor does one that sent part of its request header.
    g_listenHTTP.SetHeaderReady(&HttpRequestHeaderReady, kRequestHeadLimit);
    // Request decision: a stand-in bound while static objects were built
    // (test programs) stays.
    if (g_httpRequestStages.decide == nullptr) g_httpRequestStages.decide = &HTTPgw::DecideStage;
    // Forwarding through the download pipeline.
    if (g_httpRequestStages.forwardAndScan == nullptr)
        g_httpRequestStages.forwardAndScan = [](HTTPgw& gateway) { return gateway.ForwardAndScan(); };
    // FTP proxy gateway
    g_listenFTP.SetSessionEntry(FTPgw::Session);
}

struct Registration {
    Registration() { g_startupBindings.bindGateways = &BindHttpGateway; }
};

Registration g_registration;

}  // namespace
