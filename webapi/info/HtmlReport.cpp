#include "webapi/info/HtmlReport.h"

#include "webapi/info/SessionAccess.h"
#include "webapi/info/StreamedAnswer.h"

namespace ConfModel {

namespace {

// A report page runs its own inline charting script and nothing else: no
// requests, no forms, no plug-ins. It is sandboxed in an origin of its own
// also when opened by itself, so its script never acts for the session; only
// the console's pages may frame it.
const char kReportHeaders[] =
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'self'; sandbox allow-scripts\r\n"
    "X-Frame-Options: SAMEORIGIN\r\n"
    "X-Content-Type-Options: nosniff\r\n";

}  // namespace

WebApi::Node* HtmlReport::FindChild(const char* name) {
    m_reportName.SetCStr(name);
    return this;
}

void HtmlReport::Get(WebApi::Response& response) {
    RemoteManagerClient& client = detail::RequestSession().Client();
    // The node is every session's: another request names its own report
    // while this one's transfer runs without the server lock.
    FString_G reportName;
    reportName.AssignFString(m_reportName);
    const char* name = reportName.CStr();
    response.extraHeaders.SetCStr(kReportHeaders);
    detail::StreamAnswer(response, "text/html", nullptr, WebApi::Result::NotFound, name,
                         [&](CMyStream* stream) { return client.CreateReport(stream, name); });
}

}  // namespace ConfModel
