/*
 * Streams the support archive as a zip attachment named after the local time. The write right is
 * checked before the name is made or the service is asked.
 */
#include "webapi/info/SupportZip.h"

#include "core/winport/ThreadClock.h"
#include "webapi/info/SessionAccess.h"
#include "webapi/info/StreamedAnswer.h"

namespace ConfModel {

// Numbers are padded with zeros: month 3 gives "03" and 9:07 gives "0907". Two archives of the
// same minute get the same name.
void CMSupportZip::FormatFileName(FString& out, const SYSTEMTIME& time) {
    out.Format("Kestrane_support_%.4d%.2d%.2d_%.2d%.2d.zip", time.wYear, time.wMonth, time.wDay, time.wHour,
               time.wMinute);
}

void CMSupportZip::Get(WebApi::Response& response) {
    detail::RequireWriteRight();
    RemoteManagerClient& client = detail::RequestSession().Client();
    SYSTEMTIME now;
    GetLocalTime(&now);
    FString_G name;
    FormatFileName(name, now);
    CMyStringListT arguments;
    arguments.AddTail("PROXYLOG");
    arguments.AddTail("MAILLOG");
    arguments.AddTail("UPDATELOG");
    detail::StreamAnswer(response, "application/zip", name.CStr(), WebApi::Result::SupportZIPNotAvailable, nullptr,
                         [&](CMyStream* stream) { return client.SupportZip(stream, arguments); });
}

}  // namespace ConfModel
