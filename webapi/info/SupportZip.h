#pragma once
// "info/supportzip": the support archive of the service (logs and
// configuration, made by the remote manager's SUPPORTZIP), streamed as an
// attachment named after the local time; for logins with the write right
// only, as the configuration download.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "webapi/nodes/NodeHandler.h"

namespace ConfModel {

class CMSupportZip : public WebApi::NodeDynamic {
public:
    // NotAuthorized without the write right; SupportZIPNotAvailable when the
    // archive cannot be had.
    void Get(WebApi::Response& response) override;

    // The attachment name for the time: Kestrane_support_YYYYMMDD_HHMM.zip.
    static void FormatFileName(FString& out, const SYSTEMTIME& time);
};

}  // namespace ConfModel
