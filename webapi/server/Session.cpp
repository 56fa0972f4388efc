#include "webapi/server/Session.h"

#include <string.h>

#include "webapi/model/CMContainers.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"

namespace WebApi {

namespace {
// Valid under the web API server's lock, like the rest of the request state.
Session* g_currentSession = nullptr;
}  // namespace

Session* CurrentSession() { return g_currentSession; }
void SetCurrentSession(Session* session) { g_currentSession = session; }

Session::Session(u32 clientAddress, const char* user, const char* password)
    : Session(LoginOnly{}, clientAddress, user, password) {
    Load();
}

Session::Session(LoginOnly, u32 clientAddress, const char* user, const char* password) {
    // A refusal and an unreachable remote manager look the same to the user.
    if (!m_client.WebApiLogin(m_login, clientAddress, user, password) || m_login.access.Equals("failed"))
        throw LoginFailed();
}

void Session::Load() {
    Session* previous = CurrentSession();
    SetCurrentSession(this);
    try {
        ReadConfigText();
        ReloadModel();
    } catch (...) {
        SetCurrentSession(previous);
        throw;
    }
    SetCurrentSession(previous);
}

Session::~Session() {
    if (CurrentSession() == this) SetCurrentSession(nullptr);
    delete m_model;
}

void Session::ReadConfigText() {
    m_configText.RemoveAll();
    if (!m_client.ReadConfig(m_configText)) throw Exception(Result::ServerCommandFailed, Result::ServerCommandFailed.text);
}

void Session::ReloadModel() {
    delete m_model;
    m_model = nullptr;
    m_model = new ConfModel::CMConfig();
    m_model->SetName("config");
    RequestScope text(&m_configText);
    ConfigReadScope read;
    m_model->Load();
}

void Session::SplitLines(const char* buffer, const char* end, CMyStringListT& lines) {
    lines.RemoveAll();
    const char* line = buffer;
    for (const char* p = buffer; p < end; ++p) {
        if (*p != '\n') continue;
        const char* lineEnd = p > line && p[-1] == '\r' ? p - 1 : p;
        lines.AddTail(line, static_cast<u64>(lineEnd - line));
        line = p + 1;
    }
    if (line < end) lines.AddTail(line, static_cast<u64>(end - line));
}

void Session::WriteConfigText(const char* buffer, const char* end) {
    SplitLines(buffer, end, m_configText);
    if (!m_client.WriteConfig(m_configText))
        throw Exception(Result::ConfigurationNotApplied, Result::ConfigurationNotApplied.text);
    ReloadModel();
}

}  // namespace WebApi
