// The pages the HTTP gateway answers itself on its reserved host name: the
// landing pages of proxy authentication, the TAN unlock, the confirmation of
// the lock page, the transparent-proxy toggle and static files; and the
// pieces every own page uses (redirect page, POST body, 404 page).

#include <string.h>
#include <strings.h>

#include "access/acl/AccessControlContext.h"
#include "access/build/ResponseTextSet.h"
#include "net/httpproto/HTTPexception.h"
#include "net/httpproto/HtmlEscapers.h"
#include "service/main/Main.h"
#include "service/pages/FResponseFile.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HTTPresponse.h"
#include "webproxy/HttpPageVariables.h"
#include "webproxy/HttpRequestStages.h"

// Answers requests for the gateway's own host name. ReservedHostPage chooses by path and replies
// in one of two ways: it returns a response object for its caller, or null with the outcome in
// result when the handler has dealt with the answer itself. RedirectPage is of the second kind and
// writes its page straight to the client, while NotFoundPage and HtdocsFile build objects and fill
// in the log fields. ReadPostBody takes a request body off the connection for pages that need one.
const char HTTPgw::kReservedHostName[] = "vigilox.gateway";

namespace {

// Ends inside the onload attribute, within an open function body. RedirectPage adds the statement
// to run and then the text that closes function, attribute and tag.
constexpr const char kRedirectHead[] =
    "<html><head>\n<script type=\"text/javascript\">\nfunction refreshoddbrowsers() {\n\tvar agent = "
    "navigator.userAgent.toLowerCase();\n\tif (agent.indexOf(\"opera\")>-1 || agent.indexOf(\"safari\")>-1) { "
    "document.location.reload(true); }\n}\n</script>\n</head><body onunload=\"refreshoddbrowsers()\" "
    "onload=\"setTimeout(function(){ ";
constexpr const char kAuthPassed[] = "200 Proxy Authentication passed, redirecting";
// Serves as the format string in RedirectPage, which supplies exactly one string, the link.
constexpr const char kAuthLink[] = "Proxy Authentication successful, <a href=\"%s\">return to previous page</a>.";

// The 404 page when the configuration holds no response texts.
constexpr const char kBuiltIn404[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n"
    "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n";

// Parsed on the first call; the language runs a static's initializer once even if several threads
// arrive together. The object is never deleted, so the returned reference stays valid.
const FResponseFile& BuiltIn404() {
    static FResponseFile* file = [] {
        FResponseFile* parsed = new FResponseFile();
        FString_G error;
        parsed->LoadString(kBuiltIn404, sizeof(kBuiltIn404) - 1, error, false);
        return parsed;
    }();
    return *file;
}

// Comparing the lengths first keeps "/elevate" from matching "/elevatetan". Case is ignored.
bool PathIs(const FString& path, const char* name) {
    const u32 length = static_cast<u32>(strlen(name));
    return path.Length() == length && strncasecmp(reinterpret_cast<const char*>(path.Data()), name, length) == 0;
}

bool PathBegins(const FString& path, const char* prefix) {
    const u32 length = static_cast<u32>(strlen(prefix));
    return path.Length() >= length && strncasecmp(reinterpret_cast<const char*>(path.Data()), prefix, length) == 0;
}

}  // namespace

HTTPresponse* HTTPgw::ReservedHostPage(i32& result) {
    // The default for branches that return a response object; those that return null overwrite it.
    result = kRequestAnswered;
    const FString& path = request.path;
    if (PathIs(path, "/elevate") || PathIs(path, "/elevatetan")) {
        result = RedirectPage(kAuthPassed, kAuthLink, nullptr, false);
        return nullptr;
    }
    if (PathIs(path, "/elevateinline")) {
        // Comes before the redirect is written, because the browser leaves for the previous page
        // as soon as it loads that answer.
        UnlockCategoriesWithTan();
        result = RedirectPage(kAuthPassed, kAuthLink, nullptr, false);
        return nullptr;
    }
    if (PathBegins(path, "/welcomeack") || PathBegins(path, "/confirm")) {
        // Without this bit the paths get the same 404 as an unknown one.
        if ((m_accessControl.lockState & 4) != 0) return ConfirmationPage(result);
        return NotFoundPage();
    }
    if (PathIs(path, "/_tproxy_toggle")) {
        result = TproxyToggle();
        return nullptr;
    }
    if (PathBegins(path, "/htdocs")) return HtdocsFile(request.path.CStr());
    return NotFoundPage();
}

u32 HTTPgw::ReadPostBody(void* target, u32 size) {
    HttpHeaderFields& headers = request.headers;
    const u64 length = headers.contentLength;
    // The upper bound also makes the later casts to u32 lossless: a length of 4294967297 is
    // refused here instead of shrinking to 1.
    if (length == HttpHeaderFields::kAbsent || length == 0 || length > size)
        throw HTTPexception("Invalid Content-Length in POST-request");
    // The body is consumed here: nothing is left to discard after the page.
    headers.contentLength = 0;
    u8* out = static_cast<u8*>(target);
    u32 received = 0;
    // One read may deliver only part of the body, so each pass asks for the rest: after 600 of
    // 1000 bytes it requests 400. No terminating zero is added, so callers must go by the returned
    // count.
    while (received < length) {
        received += m_connection->reader.Read(out + received, static_cast<u32>(length) - received);
        Log("POST-received %u / %u", received, static_cast<u32>(length));
    }
    return received;
}

i32 HTTPgw::RedirectPage(const char* status, const char* linkFormat, const char* target, bool targetIsScript) {
    FString_G page;
    page.AssignCStr(kRedirectHead);
    if (target == nullptr) {
        // With scripting the browser steps back in its history; the noscript link built below uses
        // the Referer for the same purpose.
        page.AppendCString("history.back()");
    } else if (targetIsScript) {
        page.AppendCString(target);
    } else {
        page.AppendFormat("window.location.href='%s'", target);
    }
    page.AppendCString(" },0)\">");

    FString_G link;
    if (target != nullptr && targetIsScript) {
        // Our own script: only escaped.
        link.Format("javascript:%s;", target);
        EscapeHtmlAttribute(link);
    } else {
        // A target URL, or the Referer the client sent: an http or https
        // link only (no "javascript:" or "data:" from outside), escaped so
        // that it cannot break out of its attribute.
        bool found = target != nullptr;
        if (found)
            link.AssignCStr(target);
        else
            found = request.headers.GetOtherHeader("Referer", link) != 0;
        // Covers both a missing Referer and a rejected link, so the page still offers a way back.
        if (!found || !MakeSafeLinkTarget(link)) link.AssignCStr("javascript:history.back()");
    }
    page.AppendCString("<noscript>");
    page.AppendFormat(linkFormat, link.CStr());
    page.AppendCString("</noscript></body></html>");

    FString_G answer;
    // The header is built last because Content-Length needs the finished page. The status text
    // follows the HTTP version directly and must therefore begin with the numeric code.
    answer.Format(
        "HTTP/1.1 %s\r\nContent-Type: text/html\r\nContent-Length: %u\r\nConnection: Close\r\n"
        "Proxy-Connection: Close\r\nPragma: no-cache\r\nCache-Control: no-cache, no-store\r\n\r\n",
        status, page.Length());
    answer.Append(page.Data(), page.Length());
    requestLog.statusLine.AssignCStr(status);
    requestLog.SetResultText("Redirect");
    // Keeps the connection's handling in line with the Connection: Close header sent to the
    // client.
    closeAfterRequest = 1;
    WriteToClient(answer.Data(), answer.Length());
    return kRequestAnsweredClose;
}

HTTPresponse* HTTPgw::NotFoundPage() {
    requestLog.statusLine.AssignCStr("404 Not Found");
    requestLog.SetResultText("Not Found");
    const ResponseTextSet* texts = m_accessControl.textSet;
    // A missing text set and an empty 404 slot both lead to the built-in page.
    const FResponseFile* file = texts != nullptr ? texts->files[kResp404] : nullptr;
    return new HTTPresponse::Template(file != nullptr ? *file : BuiltIn404(), HttpPageVariables, this);
}

HTTPresponse* HTTPgw::HtdocsFile(const char* path) {
    const FString_G& base = g_main.GetPaths().installDir;
    FString_G own, image;
    // No slash is inserted, so a non-empty installDir has to end in one: "/opt/gw/" gives
    // "/opt/gw/htdocs/". An empty one gives a path relative to the working directory.
    own.Format("%shtdocs/", base.Length() != 0 ? const_cast<FString_G&>(base).CStr() : "");
    image.Format("%simage/htdocs/", base.Length() != 0 ? const_cast<FString_G&>(base).CStr() : "");
    HTTPresponse* file;
    // Only a failure to open becomes a 404; other exceptions pass through. The "200 OK" is logged
    // after this block, so a file that could not be opened is not recorded as delivered.
    try {
        file = new HTTPresponse::File(path, "/htdocs", own.CStr(), image.CStr(), this);
    } catch (const HTTPresponse::File::OpenError&) {
        return NotFoundPage();
    }
    requestLog.statusLine.AssignCStr("200 OK");
    requestLog.origin = kOriginLocalStore;
    return file;
}
