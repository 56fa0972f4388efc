#pragma once
// "info/log/<name>": one of the service's logs as plain text, streamed as
// the remote manager's READ LOG returns it.

#include "core/strings/FString.h"
#include "webapi/nodes/NodeHandler.h"

namespace ConfModel {

class CMExportLog : public WebApi::NodeDynamic {
public:
    // logWord: the log's word of the READ LOG request ("ALERTS", "UPDATE",
    // "PROXY", "MAIL" or "GLOBAL").
    explicit CMExportLog(const char* logWord) { m_logWord.SetCStr(logWord); }
    // ErrorOpeningLogFile when the request fails.
    void Get(WebApi::Response& response) override;

private:
    FString_G m_logWord;
};

}  // namespace ConfModel
