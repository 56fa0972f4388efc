// The pages of the request decision: block pages from the response texts of
// the access configuration, the 407 challenge and the lock page.

#include <string.h>

#include "access/acl/AccessControlContext.h"
#include "access/build/ResponseTextSet.h"
#include "config/ConfigSnapshot.h"
#include "service/pages/FResponseFile.h"
#include "service/pages/FResponseReader.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HTTPresponse.h"
#include "webproxy/HttpPageVariables.h"

namespace {

// The service's own 407 page: the challenge needs no configuration.
const char kChallengePage[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<html><head><title>Proxy authentication required</title></head>\r\n"
    "<body><h1>Proxy authentication required</h1>\r\n"
    "<p>Please log in to use this proxy.</p></body></html>\r\n";

// The page of a block when the configuration holds no response texts (no
// access configuration is loaded).
const char kFallbackBlockPage[] =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Access denied.\r\n";

// A built-in page, parsed once for the whole process; null when memory ran
// out while parsing.
const FResponseFile* BuiltInPage(const char* text, u32 length) {
    FResponseFile* file = new FResponseFile();
    FString_G error;
    if (!file->LoadString(text, length, error, false)) {
        delete file;
        return nullptr;
    }
    return file;
}

const FResponseFile* ChallengePage() {
    static const FResponseFile* page = BuiltInPage(kChallengePage, sizeof kChallengePage - 1);
    return page;
}

const FResponseFile* FallbackBlockPage() {
    static const FResponseFile* page = BuiltInPage(kFallbackBlockPage, sizeof kFallbackBlockPage - 1);
    return page;
}

}  // namespace

HTTPresponse* HTTPgw::TemplatePage(u32 kind) {
    const ResponseTextSet* texts = m_accessControl.textSet;
    const FResponseFile* file = texts != nullptr && kind < kResponseKindCount ? texts->files[kind] : nullptr;
    if (file == nullptr) file = FallbackBlockPage();
    if (file == nullptr) throw FX_NoMem();
    FResponseReader* reader = new FResponseReader(&HttpPageVariables, this, *file);
    // Pages offer the optional log-in when the rules skipped one.
    reader->showConditional = m_accessControl.optionalAuthSkipped != 0;
    return new HTTPresponse::Template(reader, this);
}

HTTPresponse* HTTPgw::ProxyChallenge() {
    const ConfigSnapshot* snapshot = Snapshot();
    FString_G realm;
    const char* configured =
        snapshot != nullptr ? const_cast<ConfigSnapshot*>(snapshot)->GetPathStringF(nullptr, "http_proxy/realm") : nullptr;
    if (configured != nullptr && configured[0] != 0)
        realm.AssignCStr(configured);
    else
        realm.Format("Vigilox @ %s", snapshot != nullptr ? SnapshotText(snapshot->hostName) : "");

    const FResponseFile* file = ChallengePage();
    if (file == nullptr) throw FX_NoMem();
    HTTPresponse* page = new HTTPresponse::Template(*file, &HttpPageVariables, this);
    const char* scheme = m_accessControl.challengeScheme != nullptr ? m_accessControl.challengeScheme : "Basic";
    if (strcmp(scheme, "Negotiate") != 0) {
        // The scheme, an empty credential text and the realm: never any
        // credential data.
        page->AddHeader("Proxy-Authenticate", "%s %s realm=\"%s\"", scheme, "", realm.CStr());
    } else if (m_accessControl.credentials.password.IsEmpty()) {
        page->AddHeader("Proxy-Authenticate", "%s", scheme);
    }
    requestLog.statusLine.AssignCStr("407 Proxy Authentication required");
    requestLog.SetDenyReason("Auth:missing");
    return page;
}

HTTPresponse* HTTPgw::LockPage() {
    AccessControlContext& context = m_accessControl;
    if (context.lockState == 8) return TemplatePage(kRespDcNoConfirm);
    requestLog.statusLine.AssignCStr("200 Lockpage needs confirm");
    requestLog.SetResultText("Lockpage needs confirm");
    const ResponseTextSet* texts = context.textSet;
    if (context.lockForm != nullptr && texts != nullptr && texts->files[kRespDcForm] != nullptr)
        return new HTTPresponse::DCForm(*texts->files[kRespDcForm], this, context);
    return TemplatePage(kRespLockPage);
}
