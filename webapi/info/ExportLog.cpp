/*
 * Streams one log into the web answer: Get gives StreamAnswer a callback that has the session's
 * client read the log named by m_logWord.
 */
#include "webapi/info/ExportLog.h"

#include "webapi/info/SessionAccess.h"
#include "webapi/info/StreamedAnswer.h"

namespace ConfModel {

void CMExportLog::Get(WebApi::Response& response) {
    RemoteManagerClient& client = detail::RequestSession().Client();
    detail::StreamAnswer(response, "text/plain", nullptr, WebApi::Result::ErrorOpeningLogFile, nullptr,
                         [&](CMyStream* stream) { return client.ReadLogfile(stream, m_logWord.CStr()); });
}

}  // namespace ConfModel
