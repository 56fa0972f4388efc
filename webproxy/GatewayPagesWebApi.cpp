// Requests on the web API listener: the embedded administration GUI's files
// and the web API itself.

#include "webproxy/GatewayPagesWebApi.h"

#include <string.h>
#include <strings.h>

#include "webproxy/HTTPgw.h"
#include "webproxy/HttpRequestStages.h"

WebApiPageHooks g_webApiPages;

HTTPresponse* HTTPgw::WebApiRequest(i32& result) {
    result = kRequestAnswered;
    FString_G path;
    path.AssignFString(request.path);
    const char* text = path.CStr();
    if (strncasecmp(text, "/api/", 5) == 0) {
        if (g_webApiPages.handleRequest == nullptr || !g_webApiPages.handleRequest(*this)) return NotFoundPage();
        requestLog.statusLine.AssignCStr("000 Status not available");
        requestLog.origin = kOriginGenerated;
        return nullptr;
    }
    if (strcmp(text, "/") == 0) {
        const bool session = g_webApiPages.touchSession != nullptr && g_webApiPages.touchSession(*this);
        path.AssignCStr(session ? "/gs.html" : "/index.html");
    } else {
        const char* query = strchr(text, '?');
        if (query != nullptr) path.CutRight(static_cast<u32>(strlen(query)));
    }
    const char* full = path.CStr();
    const char* name = full[0] == '/' ? full + 1 : full;
    const u8* begin = nullptr;
    const u8* end = nullptr;
    if (g_webApiPages.findGuiFile == nullptr || !g_webApiPages.findGuiFile(name, &begin, &end)) return NotFoundPage();
    return EmbeddedFile(begin, end, name);
}
