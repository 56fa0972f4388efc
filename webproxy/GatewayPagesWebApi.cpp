// Requests on the web API listener: the embedded administration GUI's files
// (with their security and cache headers, "304 Not Modified" for a current
// copy) and the web API itself.

#include "webproxy/GatewayPagesWebApi.h"

#include <string.h>
#include <strings.h>

#include "webproxy/HTTPgw.h"
#include "webproxy/HTTPresponse.h"
#include "webproxy/HttpRequestStages.h"

WebApiPageHooks g_webApiPages;

namespace {

// What every GUI file may do in the browser: scripts, styles, images, fonts
// and requests of its own origin only (inline styles aside), no framing.
const char kGuiContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// True when the If-None-Match value (a comma-separated list of entity tags,
// or "*") names tag; "W/" tags compare by their opaque part.
bool IfNoneMatchHits(const char* value, const char* tag) {
    const size_t tagLength = strlen(tag);
    for (const char* p = value; *p != 0;) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        if (*p == 0) break;
        const char* begin = p;
        if (*p == '"' || (p[0] == 'W' && p[1] == '/' && p[2] == '"')) {
            p = strchr(p + (*p == '"' ? 1 : 3), '"');
            if (p == nullptr) return false;
            ++p;
        } else {
            while (*p != 0 && *p != ',' && *p != ' ' && *p != '\t') ++p;
        }
        const size_t length = static_cast<size_t>(p - begin);
        if (length == 1 && *begin == '*') return true;
        if (length > 2 && begin[0] == 'W' && begin[1] == '/') {
            begin += 2;
            if (length - 2 == tagLength && memcmp(begin, tag, tagLength) == 0) return true;
        } else if (length == tagLength && memcmp(begin, tag, tagLength) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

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
    requestLog.statusLine.AssignCStr("200 OK");
    requestLog.origin = kOriginLocalStore;
    HTTPresponse::Static* file = new HTTPresponse::Static(name, begin, end, this);
    file->AddHeader("Content-Security-Policy", "%s", kGuiContentSecurityPolicy);
    file->AddHeader("X-Frame-Options", "DENY");
    file->AddHeader("X-Content-Type-Options", "nosniff");
    // The files change only with the program: the browser keeps them and
    // asks each time whether its copy is still current.
    file->AddHeader("Cache-Control", "no-cache");
    const char* tag = g_webApiPages.guiFileTag != nullptr ? g_webApiPages.guiFileTag(name) : nullptr;
    if (tag != nullptr) {
        file->AddHeader("ETag", "%s", tag);
        FString_G condition;
        if (request.headers.GetOtherHeader("If-None-Match", condition) && IfNoneMatchHits(condition.CStr(), tag)) {
            file->SetNotModified();
            requestLog.statusLine.AssignCStr("304 Not Modified");
        }
    }
    return file;
}
