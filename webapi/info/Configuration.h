#pragma once
// "info/config": the session's whole configuration text. GET downloads it
// ("vigilox.conf", CR LF line ends) with every secret masked, and only to a
// user with write rights ("write" or "write_locked"; others get
// NotAuthorized); POST uploads a text, whose masked secrets keep their
// stored values, and sends it to the service. "default" uploads the
// built-in text, "commit" sends the session's text again. The three are
// refused to an account without the write right (ConfigurationNotApplied)
// before the session's text changes.

#include "webapi/nodes/NodeHandler.h"

namespace ConfModel {

class CMConfiguration : public WebApi::NodeDynamic {
public:
    class Default : public WebApi::NodeCommand {
    public:
        // Ok; ConfigurationNotApplied when the service refuses it.
        WebApi::Response Execute() override;
    };
    class Commit : public WebApi::NodeCommand {
    public:
        // ConfigurationActive, or ConfigurationNotActive when the service
        // needs a restart for it; ConfigurationNotApplied when refused.
        WebApi::Response Execute() override;
    };

    void Get(WebApi::Response& response) override;
    // Ok; ConfigurationNotApplied when the service refuses the text.
    WebApi::Response Post(const WebApi::RequestBody& body, const char* contentType) override;

    // Writes every line of text followed by CR LF, with secrets masked,
    // through an 8192-byte buffer into response; with base, the base line
    // of a download made from base last (DownloadBase.h).
    static void WriteText(WebApi::Response& response, const CMyStringListT& text,
                          const CMyStringListT* base = nullptr);
};

}  // namespace ConfModel
