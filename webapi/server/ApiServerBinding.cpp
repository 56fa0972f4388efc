// Binds the web API server at start-up: its listener is served by the HTTP
// gateway, whose "/api" requests, GUI session checks and GUI files come
// here.

#include "service/listen/SocketHandler.h"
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

// A handshake place came free: the connections that wait for one are asked
// again on the listener thread.
void HandshakePlaceFreed() {
    if (TheApiConnectionLimits().HasWaiting()) SocketHandler::PostAdmissionRetry();
}

void ReleasePlace(AcceptedSession* session) {
    const bool handshake = session->place.stage == WebApiPlace::kHandshake;
    TheApiConnectionLimits().Ended(&session->place);
    if (handshake) HandshakePlaceFreed();
}

// On the listener thread, before the connection takes a worker; again for
// one that waits.
Admission AdmitConnection(AcceptedSession* session) {
    const Admission decided = TheApiConnectionLimits().Admit(session->socket, &session->place);
    if (decided == Admission::kRefuse) return decided;
    session->release = ReleasePlace;
    session->reserved = ApiConnectionLimits::IsServiceUserPlace(session->place) ? 1 : 0;
    return decided;
}

bool HandshakeDone(WebApiPlace* place) {
    const bool kept = TheApiConnectionLimits().HandshakeDone(place);
    HandshakePlaceFreed();
    return kept;
}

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
    if (g_webApiPages.handshakeDone == nullptr) {
        g_listenWEBAPI.SetAdmission(AdmitConnection, ApiConnectionLimits::kMaxWaitMs);
        g_webApiPages.handshakeDone = HandshakeDone;
    }
}

struct Registration {
    Registration() { g_startupBindings.bindWebApi = &BindWebApi; }
};

Registration g_registration;

}  // namespace
