#pragma once
// "info/report/<name>": the HTML report of that name as the remote
// manager's REPORT CREATE makes it. Every path below "info/report" reaches
// this node; the lookup keeps the last segment as the report name, so the
// bare "info/report" uses the name of the previous request.

#include "core/strings/FString.h"
#include "webapi/nodes/NodeHandler.h"

namespace ConfModel {

class HtmlReport : public WebApi::NodeDynamic {
public:
    // Stores name as the report name; returns this node.
    WebApi::Node* FindChild(const char* name) override;
    // NotFound with the report name when the report cannot be made.
    void Get(WebApi::Response& response) override;

    const FString_G& ReportName() const { return m_reportName; }

private:
    FString_G m_reportName;
};

}  // namespace ConfModel
