// Binds the web API server at start-up: its listener is served by the HTTP
// gateway, whose "/api" requests, GUI session checks and GUI files come
// here.

#include "service/listen/SocketListenerTable.h"
#include "service/main/StartupBindings.h"
#include "webapi/gui/GuiFiles.h"
#include "webapi/server/ApiConnectionLimits.h"
#include "webapi/server/VigiloxAPIServer.h"
#include "webproxy/GatewayPagesWebApi.h"
#include "webproxy/HTTPgw.h"

namespace {

bool HandleRequest(HTTPgw& gateway) { return TheApiServer().handleRequest(gateway); }

bool TouchSession(HTTPgw& gateway) {
    FString_G cookie;
    cookie.AssignFString(gateway.request.headers.cookie);
    return TheApiServer().touchSession(cookie.CStr());
}

bool AdmitConnection(const FNetwork& client, WebApiPlace* place) { return TheApiConnectionLimits().Admit(client, place); }
bool HandshakeDone(WebApiPlace* place) { return TheApiConnectionLimits().HandshakeDone(place); }
void ConnectionEnded(WebApiPlace* place) { TheApiConnectionLimits().Ended(place); }

void BindWebApi() {
    // The server is built at start, with its look for the GUI directory.
    TheApiServer();
    g_listenWEBAPI.SetSessionEntry(HTTPgw::Session);
    // A TLS client speaks first too.
    g_listenWEBAPI.SetClientSpeaksFirst(true);
    // Hooks bound while static objects were built (test programs) stay.
    if (g_webApiPages.handleRequest == nullptr) g_webApiPages.handleRequest = HandleRequest;
    if (g_webApiPages.touchSession == nullptr) g_webApiPages.touchSession = TouchSession;
    if (g_webApiPages.findGuiFile == nullptr) g_webApiPages.findGuiFile = FindGuiFile;
    if (g_webApiPages.guiFileTag == nullptr) g_webApiPages.guiFileTag = GuiFileETag;
    if (g_webApiPages.admitConnection == nullptr) {
        g_webApiPages.admitConnection = AdmitConnection;
        g_webApiPages.handshakeDone = HandshakeDone;
        g_webApiPages.connectionEnded = ConnectionEnded;
    }
}

struct Registration {
    Registration() { g_startupBindings.bindWebApi = &BindWebApi; }
};

Registration g_registration;

}  // namespace
