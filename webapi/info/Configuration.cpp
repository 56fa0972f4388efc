#include "webapi/info/Configuration.h"

#include <string.h>

#include "config/DefaultConfig.h"
#include "remotemgr/cluster/ClusterHandOff.h"
#include "webapi/info/ConfigSecrets.h"
#include "webapi/info/SessionAccess.h"
#include "webapi/model/CMValidators.h"
#include "webapi/nodes/ChangeRight.h"
#include "webapi/result/WebApiException.h"
#include "webapi/server/DownloadBase.h"

namespace ConfModel {

namespace {

// Collects bytes and hands every full 8192 bytes (and the rest at the end)
// to the response.
class TextOutput {
public:
    explicit TextOutput(WebApi::Response& response) : m_response(response) {}
    void Put(const char* data, u32 length) {
        while (length > 0) {
            const u32 take = length < kSize - m_used ? length : kSize - m_used;
            memcpy(m_buffer + m_used, data, take);
            m_used += take;
            data += take;
            length -= take;
            if (m_used == kSize) Flush();
        }
    }
    void Flush() {
        m_response.Write(m_buffer, m_used);
        m_used = 0;
    }

private:
    static constexpr u32 kSize = 8192;
    WebApi::Response& m_response;
    char m_buffer[kSize];
    u32 m_used = 0;
};

// When the service took the configuration (the last request of the
// session's link) but not all of it runs or takes effect (a port in use, a
// restart it needs, a key local.conf holds): response becomes
// ConfigurationNotActive with what and why, and the answer is true.
bool NotFullyActive(WebApi::Session& session, WebApi::Response& response) {
    RemoteManagerClient& client = session.Client();
    if (client.GetResponse().status != 232) return false;
    const char* text = client.GetResponseText();
    response.result = &WebApi::Result::ConfigurationNotActive;
    static const char kNotActive[] = "Configuration not fully active";
    if (strncmp(text, kNotActive, strlen(kNotActive)) == 0) text += strlen(kNotActive);
    text += strspn(text, ",: ");
    response.message.SetCStr(text);
    return true;
}

// Sends [text, end) as the session's new text; masked secrets keep the
// values of the session's current text. A NUL byte would cut its line
// short in the session's text, so that the service never saw it: binary
// data is refused here, with its line.
void Upload(WebApi::Session& session, const char* text, const char* end) {
    detail::RequireWriteRight();
    if (const void* nul = memchr(text, 0, static_cast<size_t>(end - text))) {
        u32 line = 1;
        for (const char* p = text; p < static_cast<const char*>(nul); ++p) line += *p == '\n';
        FString_G reason;
        reason.Format("line %u holds a NUL byte: binary data, not a configuration text", line);
        WebApi::RefuseChange(reason.CStr());
    }
    // A download's base line ties the file to the text it was made from;
    // it goes before the text is stored.
    FString_G base, unmarked;
    const WebApi::DownloadBase marked = WebApi::TakeDownloadBase(text, end, base, unmarked);
    if (marked == WebApi::DownloadBase::kConflict)
        WebApi::RefuseChange("the text holds the base lines of two different downloads: keep the one of the "
                             "download it was made from");
    if (marked == WebApi::DownloadBase::kFound) {
        text = unmarked.CStr();
        end = text + unmarked.Length();
    }
    const char* downloadBase = marked == WebApi::DownloadBase::kFound ? base.CStr() : nullptr;
    FString_G restored, orphan;
    const bool replaced =
        ConfModel::detail::RestoreConfigSecrets(restored, text, end, session.SecretsOfUpload(downloadBase), &orphan);
    if (!orphan.IsEmpty()) {
        // The mask is no secret: stored, the secret would be lost unseen.
        FString_G reason;
        reason.Format("%s holds the mask %s where this configuration has no secret (a renamed or moved section?): "
                      "write the secret itself there",
                      orphan.CStr(), ConfModel::kMaskedPassword);
        WebApi::RefuseChange(reason.CStr());
    }
    if (replaced) {
        const char* data = restored.CStr();
        session.WriteConfigText(data, data + restored.Length(), true, downloadBase);
    } else {
        session.WriteConfigText(text, end, true, downloadBase);
    }
}

}  // namespace

void CMConfiguration::WriteText(WebApi::Response& response, const CMyStringListT& text, const CMyStringListT* base) {
    TextOutput out(response);
    FString_G line;
    for (const CMyStringListT::Node* node = text.head; node != nullptr; node = node->next) {
        detail::RedactConfigLine(line, node->Text());
        line.AppendCString("\r\n");
        out.Put(line.CStr(), line.Length());
    }
    if (base != nullptr) {
        WebApi::DownloadBaseLine(*base, line);
        line.AppendCString("\r\n");
        out.Put(line.CStr(), line.Length());
    }
    out.Flush();
}

void CMConfiguration::Get(WebApi::Response& response) {
    detail::RequireWriteRight();
    WebApi::Session& session = detail::RequestSession();
    session.NoteDownload();
    response.contentType.SetCStr("text/plain");
    response.attachmentName.SetCStr("vigilox.conf");
    WriteText(response, session.ConfigText(), &session.BaseText());
}

WebApi::Response CMConfiguration::Post(const WebApi::RequestBody& body, const char*) {
    const char* text = static_cast<const char*>(body.data);
    if (text == nullptr) text = "";
    WebApi::Session& session = detail::RequestSession();
    Upload(session, text, text + body.length);
    WebApi::Response response;
    NotFullyActive(session, response);
    return response;
}

WebApi::Response CMConfiguration::Default::Execute() {
    WebApi::Session& session = detail::RequestSession();
    session.WriteConfigText(g_defaultConfigText, g_defaultConfigText + g_defaultConfigLength);
    WebApi::Response response;
    NotFullyActive(session, response);
    return response;
}

WebApi::Response CMConfiguration::Commit::Execute() {
    WebApi::Session& session = detail::RequestSession();
    session.SendConfigText();
    WebApi::Response response;
    if (NotFullyActive(session, response)) return response;
    response.result = &WebApi::Result::ConfigurationActive;
    // Cluster members that did not take the configuration are named.
    const char* note = strstr(session.Client().GetResponseText(), kClusterNote);
    if (note != nullptr) response.message.SetCStr(note + strlen(kClusterNote));
    return response;
}

}  // namespace ConfModel
