#include "webapi/info/HtmlReport.h"

#include "webapi/info/SessionAccess.h"
#include "webapi/info/StreamedAnswer.h"

namespace ConfModel {

WebApi::Node* HtmlReport::FindChild(const char* name) {
    m_reportName.SetCStr(name);
    return this;
}

void HtmlReport::Get(WebApi::Response& response) {
    RemoteManagerClient& client = detail::RequestSession().Client();
    const char* name = m_reportName.CStr();
    detail::StreamAnswer(response, "text/html", nullptr, WebApi::Result::NotFound, name,
                         [&](CMyStream* stream) { return client.CreateReport(stream, name); });
}

}  // namespace ConfModel
