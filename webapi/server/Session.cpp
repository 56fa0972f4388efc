#include "webapi/server/Session.h"

#include <string.h>

#include "access/auth/Authenticators.h"
#include "config/ConfigSnapshot.h"
#include "core/winport/ThreadClock.h"
#include "remotemgr/ConfigTextDigest.h"
#include "webapi/model/CMContainers.h"
#include "webapi/nodes/ChangeRight.h"
#include "webapi/nodes/ConfigUpdate.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"
#include "webapi/server/ConfigTextDiff.h"
#include "webapi/server/DownloadBase.h"
#include "webapi/server/ServerLockGap.h"

namespace WebApi {

namespace {
// Valid under the web API server's lock, like the rest of the request state.
Session* g_currentSession = nullptr;

// "The write lock is held by <user> at <host>", as the last login said.
void NameLockHolder(RemoteManagerClient::WebApiLoginResult& login, FString& reason) {
    reason.Format("The write lock is held by %s at %s", login.holderUser.CStr(), login.holderAddress.CStr());
}

// The serial of the configuration in force (0 without one): it changes
// with every load.
u64 InForceSerial() {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const u64 serial = snapshot != nullptr ? snapshot->GetSerial() : 0;
    ConfigSnapshot::ReleaseRef(snapshot);
    return serial;
}

// The generation of the user store the remote manager checks passwords
// against.
u64 UsersGeneration() { return FAuthentication::GetInternal().GetStore().Generation(); }

// Overwrites a text's bytes before it goes (a password).
void Wipe(FString_G& text) {
    if (text.Length() != 0) memset(const_cast<u8*>(text.Data()), 0, text.Length());
    text.Empty();
}
}  // namespace

Session* CurrentSession() { return g_currentSession; }
void SetCurrentSession(Session* session) {
    g_currentSession = session;
    Request().readOnlyAccount = session != nullptr && !session->HasWriteRight() ? session->UserName() : nullptr;
}

Session::Session(u32 clientAddress, const char* user, const char* password, const char* peerProof)
    : Session(LoginOnly{}, clientAddress, user, password, peerProof) {
    Load();
}

Session::Session(LoginOnly, u32 clientAddress, const char* user, const char* password, const char* peerProof)
    : m_clientAddress(clientAddress) {
    if (peerProof != nullptr) m_peerProof.SetCStr(peerProof);
    m_user.SetCStr(user);
    m_password.SetCStr(password);
    try {
        LogIn();
    } catch (...) {
        Wipe(m_password);
        throw;
    }
}

void Session::LogIn() {
    // A refusal and an unreachable remote manager look the same to the
    // user; a service without room for one more session says so.
    bool answered = false;
    m_proven = false;
    const u64 serial = InForceSerial();
    const u64 users = UsersGeneration();
    {
        ServerLockGap gap;
        answered = m_client.WebApiLogin(m_login, m_clientAddress, m_user.CStr(), m_password.CStr(), m_peerProof.CStr());
    }
    if (!answered || m_login.access.Equals("failed")) {
        LoginFailed failed;
        failed.busy = m_login.busy;
        failed.refusal.AssignFString(m_login.refusal);
        m_client.Disconnect();
        throw failed;
    }
    NoteProof(serial, users);
}

bool Session::ProofStands() {
    return m_proven && m_client.GetState() == RemoteManagerClient::kConnectedLocal &&
           GetTickMs() - m_provenAt < kProofMs && InForceSerial() == m_proofSerial &&
           UsersGeneration() == m_proofUsers;
}

void Session::NoteProof(u64 serial, u64 users) {
    m_proofSerial = serial;
    m_proofUsers = users;
    m_provenAt = GetTickMs();
    m_proven = true;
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
    Wipe(m_password);
}

bool Session::EnsureLink(FString& reason, u32 clientAddress, bool refreshView) {
    bool standing = false;
    bool loginEnded = false;  // the remote manager said the login is over
    if (clientAddress != m_clientAddress) {
        // The remote manager proved the login for the address announced at
        // it: from another one (a cookie taken elsewhere, a client behind a
        // NAT that moved) the account's allowed addresses are asked again.
        m_clientAddress = clientAddress;
        m_proven = false;
    } else if (m_client.IsLinkAlive() && ProofStands()) {
        // Nothing the remote manager checks an account against changed
        // since it last proved this login: it would answer the same.
        standing = true;
    } else if (m_client.IsLinkAlive()) {
        // The remote manager checks the account against the configuration
        // in force at every command, this one too. Only its success proves
        // the login now: any other answer, or none in time, is no proof,
        // and the session logs in again below.
        const u64 serial = InForceSerial();
        const u64 users = UsersGeneration();
        m_proven = false;
        ServerLockGap gap;
        standing = m_client.Noop();
        const u32 status = m_client.GetResponse().status;
        loginEnded = !standing && (status == 530 || status == 501);
        if (standing) NoteProof(serial, users);
    }
    if (standing) {
        // Another writer's commit (or a reload) put another configuration
        // in force: a session with nothing of its own to keep shows it.
        if (refreshView && InForceSerial() != m_seenSerial && !HasUnsavedChanges()) RefreshIfUnchanged();
        return true;
    }
    // The link is gone, the remote manager ended its login (the account
    // was removed, its password changed or its rights narrowed) or did not
    // prove it (another answer, none in time): a new
    // login with the session's credentials gets what the account has now.
    const bool hadWriteRight = HasWriteRight();
    m_client.Disconnect();
    try {
        LogIn();
    } catch (const LoginFailed& failed) {
        if (failed.busy) reason.AssignFString(failed.refusal);
        else reason.AssignCStr("The service no longer accepts this login");
        return false;
    }
    if (!loginEnded && HasWriteRight() == hadWriteRight) return true;
    // Fewer rights may see less (secrets masked): the text is read again
    // as this login sees it, and what the session had not sent is dropped.
    try {
        Load();
    } catch (const Exception&) {
        reason.AssignCStr("The configuration could not be read with the account's current rights");
        return false;
    }
    return true;
}

bool Session::KeepLinkAlive() { return m_client.IsLinkAlive() && m_client.Noop(); }

void Session::ReadConfigText() {
    m_seenSerial = InForceSerial();
    m_configText.RemoveAll();
    if (!ReadConfigLines(m_configText)) throw Exception(Result::ServerCommandFailed, Result::ServerCommandFailed.text);
    NoteTextAsBase();
}

bool Session::HasUnsavedChanges() const { return !SameLines(m_configText, m_baseText); }

bool Session::RefreshIfUnchanged() {
    if (HasUnsavedChanges()) return true;
    const u64 serial = InForceSerial();
    CMyStringListT current;
    if (!ReadConfigLines(current)) return false;
    m_seenSerial = serial;
    if (SameLines(current, m_baseText)) return true;
    TakeServiceText(current);
    return true;
}

void Session::TakeServiceText(CMyStringListT& text) {
    SwapLines(m_configText, text);
    NoteTextAsBase();
    ReloadModel();
}

void Session::NoteTextAsBase() {
    m_baseText.RemoveAll();
    CopyLines(m_configText, m_baseText);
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

u32 Session::FindOverlongLine(const CMyStringListT& lines, FString& setting) {
    // The section path so far, "A/B", to name the setting of a long line.
    FString_G path;
    u32 number = 0;
    for (const CMyStringListT::Node* node = lines.head; node != nullptr; node = node->next) {
        ++number;
        const char* text = node->Text();
        const char* start = text + strspn(text, " \t");
        const size_t length = strlen(text);
        if (start[0] == '<' && start[1] == '/') {
            const u32 slash = path.IsEmpty() ? FString::kNotFound : path.ReverseFindChar(path.Length() - 1, '/');
            path.CutRight(slash == FString::kNotFound ? path.Length() : path.Length() - slash);
            continue;
        }
        if (start[0] == '<' && length <= kMaxConfigLine) {
            const size_t nameLength = strcspn(start + 1, ">");
            if (!path.IsEmpty()) path.AppendChar('/');
            path.AppendBytes(reinterpret_cast<const u8*>(start + 1), static_cast<u32>(nameLength));
            continue;
        }
        if (length <= kMaxConfigLine) continue;
        setting.AssignFString(path);
        if (!setting.IsEmpty()) setting.AppendChar('/');
        setting.AppendBytes(reinterpret_cast<const u8*>(start), static_cast<u32>(strcspn(start, " \t")));
        return number;
    }
    return 0;
}

bool Session::TakeWriteLock(FString& reason) {
    if (!m_login.access.Equals("write_locked")) return true;
    // The holder may have left meanwhile: a new login takes the lock when
    // it is free.
    m_client.Disconnect();
    try {
        LogIn();
    } catch (const LoginFailed&) {
        reason.AssignCStr("The link to the service was lost and the login was refused");
        return false;
    }
    if (HoldsWriteLock()) {
        // The former holder may have committed: a session with nothing of
        // its own to keep shows that at once.
        RefreshIfUnchanged();
        return true;
    }
    NameLockHolder(m_login, reason);
    return false;
}

void Session::RefuseCommand() {
    FString_G reason;
    if (m_login.access.Equals("write_locked"))
        NameLockHolder(m_login, reason);
    else if (m_client.GetResponse().status >= 400 && m_client.IsLinkAlive())
        reason.AssignCStr(m_client.GetResponseText());
    else
        reason.AssignCStr("The link to the service was lost");
    throw Exception(Result::ServerCommandFailed, Result::ServerCommandFailed.text, reason.CStr());
}

void Session::SendConfigText() {
    CMyStringListT current;
    if (Send(&m_baseText, current)) return;
    // Another administrator (or a cluster member, or the command line)
    // wrote the configuration since this session read it: the session's
    // whole text would silently undo that.
    FString_G changed, reason;
    DescribeConfigChanges(m_baseText, current, changed);
    reason.Format("The configuration was changed since this session read it (%s): the changes of this session "
                  "were not applied, the current configuration is shown",
                  changed.IsEmpty() ? "comments or the order of lines" : changed.CStr());
    TakeServiceText(current);
    RefuseChange(reason.CStr());
}

bool Session::Send(const CMyStringListT* base, CMyStringListT& current) {
    if (!HasWriteRight()) RefuseReadOnlyAccount(m_user.CStr());
    FString_G reason;
    if (!TakeWriteLock(reason)) RefuseChange(reason.CStr());
    FString_G setting;
    if (const u32 line = FindOverlongLine(m_configText, setting)) {
        reason.Format("Line %u (%s) is longer than the %u characters a configuration line can hold", line,
                      setting.CStr(), kMaxConfigLine);
        RefuseChange(reason.CStr());
    }
    // A text based on an older one is not even sent; and the service
    // compares the base again under its configuration lock, so that no
    // other write (a cluster member's, a hand edit) lands between that
    // check and the replacement.
    FString_G digest;
    if (base != nullptr) {
        ReadServiceText(current);
        if (!SameLines(current, *base)) return false;
        DigestConfigLines(*base, digest);
    }
    bool written = false;
    {
        // The service answers once its reload has loaded the text (or
        // failed to): other sessions are served meanwhile.
        ServerLockGap gap;
        written = m_client.WriteConfig(m_configText, base != nullptr ? digest.CStr() : nullptr);
    }
    if (written) {
        NoteTextAsBase();
        return true;
    }
    const u32 status = m_client.GetResponse().status;
    if (status >= 400 && m_client.IsLinkAlive()) {
        // The refusal says "not applied" itself: the service's reason alone.
        const char* text = m_client.GetResponseText();
        static const char kNotApplied[] = "Configuration not applied: ";
        if (strncmp(text, kNotApplied, strlen(kNotApplied)) == 0) text += strlen(kNotApplied);
        if (base != nullptr && strcmp(text, kConfigBaseChangedRefusal) == 0) {
            current.RemoveAll();
            ReadServiceText(current);
            return false;
        }
        RefuseChange(text);
    }
    RefuseChange("The link to the service was lost");
}

bool Session::ReadConfigLines(CMyStringListT& into) {
    // The whole file comes over the link: other sessions are served
    // meanwhile.
    ServerLockGap gap;
    return m_client.ReadConfig(into);
}

void Session::ReadServiceText(CMyStringListT& current) {
    if (ReadConfigLines(current)) return;
    if (m_client.GetResponse().status >= 400 && m_client.IsLinkAlive()) RefuseChange(m_client.GetResponseText());
    RefuseChange("The link to the service was lost");
}

void Session::NoteDownload() {
    RefreshIfUnchanged();
    m_uploadBase.RemoveAll();
    CopyLines(m_baseText, m_uploadBase);
    m_downloaded = true;
}

void Session::WriteConfigText(const char* buffer, const char* end, bool checkDownload, const char* downloadBase) {
    // Refused before the session's own text changes.
    if (!HasWriteRight()) RefuseReadOnlyAccount(m_user.CStr());
    // A refused text leaves the session's own as it was: a later commit
    // must not send a text that the service refused and nobody sees.
    CMyStringListT previous;
    SwapLines(previous, m_configText);
    SplitLines(buffer, end, m_configText);
    // An upload is checked against the download it names, else against the
    // session's download, or without one against the text the session
    // read: a file kept from elsewhere would otherwise undo a commit made
    // since without a word.
    const bool checked = checkDownload && (m_downloaded || downloadBase != nullptr);
    CMyStringListT current, named;
    const CMyStringListT* base = checked ? &m_uploadBase : checkDownload ? &m_baseText : nullptr;
    if (downloadBase != nullptr) base = &DownloadedBase(downloadBase, named, previous);
    bool sent = false;
    try {
        sent = Send(base, current);
    } catch (...) {
        SwapLines(previous, m_configText);
        throw;
    }
    if (!sent) {
        SwapLines(previous, m_configText);
        if (downloadBase != nullptr) m_answeredBase.SetCStr(downloadBase);
        RefuseChangedSinceDownload(current);
    }
    if (checked) {
        m_uploadBase.RemoveAll();
        CopyLines(m_configText, m_uploadBase);
        m_downloaded = true;
    }
    if (downloadBase != nullptr) m_answeredBase.SetCStr(downloadBase);
    ReloadModel();
}

bool Session::MadeDownload(const char* downloadBase) {
    if (m_answeredBase.Equals(downloadBase)) return true;
    if (!m_downloaded) return false;
    FString_G own;
    DigestShownText(m_uploadBase, own);
    return own.Equals(downloadBase);
}

const CMyStringListT& Session::SecretsOfUpload(const char* downloadBase) {
    m_namedText.RemoveAll();
    // The session's own download showed the session's text (an account
    // without the write right has its upload refused).
    if (downloadBase == nullptr || !HasWriteRight() || MadeDownload(downloadBase)) return m_configText;
    // Another session's download: while the text in force is the one it
    // was made from (secrets aside, which it shows masked), a mask stands
    // for the secret in force, not for one this session read before a
    // change.
    ReadServiceText(m_namedText);
    FString_G now;
    DigestShownText(m_namedText, now);
    if (now.Equals(downloadBase)) return m_namedText;
    m_namedText.RemoveAll();
    return m_configText;
}

const CMyStringListT& Session::DownloadedBase(const char* downloadBase, CMyStringListT& current,
                                              CMyStringListT& previous) {
    // The session's own download, or one it answered before: checked
    // against the text it was made from (or the one the refusal named, or
    // the one stored) as it is, secrets included, which its base line
    // cannot tell apart.
    if (MadeDownload(downloadBase)) return m_uploadBase;
    // Another session's: the text in force whose secrets the upload took
    // (SecretsOfUpload), while it is the one the download was made from.
    if (m_namedText.head != nullptr) {
        SwapLines(current, m_namedText);
        return current;
    }
    try {
        ReadServiceText(current);
    } catch (...) {
        SwapLines(previous, m_configText);
        throw;
    }
    // Made from another text than the one in force: what the upload would
    // change is named.
    FString_G changed, reason;
    DescribeConfigChanges(current, m_configText, changed);
    reason.Format("The configuration was changed since this file was downloaded (the upload would change %s): "
                  "the upload was not applied; send it again to replace the current configuration with it, or "
                  "download the current configuration",
                  changed.IsEmpty() ? "comments or the order of lines" : changed.CStr());
    SwapLines(previous, m_configText);
    m_answeredBase.SetCStr(downloadBase);
    m_uploadBase.RemoveAll();
    CopyLines(current, m_uploadBase);
    m_downloaded = true;
    if (!HasUnsavedChanges()) TakeServiceText(current);
    RefuseChange(reason.CStr());
}

void Session::RefuseChangedSinceDownload(CMyStringListT& current) {
    // The upload is most likely the download, edited: stored now, it would
    // undo what was written since. Said once: sent again, it goes in.
    FString_G changed, reason;
    DescribeConfigChanges(m_downloaded ? m_uploadBase : m_baseText, current, changed);
    reason.Format("The configuration was changed since this session %s it (%s): the upload was not "
                  "applied; send it again to replace these changes, or download the current configuration",
                  m_downloaded ? "downloaded" : "read",
                  changed.IsEmpty() ? "comments or the order of lines" : changed.CStr());
    // The next upload is checked against the text named here.
    m_uploadBase.RemoveAll();
    CopyLines(current, m_uploadBase);
    m_downloaded = true;
    // Without changes of its own the session shows the current text.
    if (!HasUnsavedChanges()) TakeServiceText(current);
    RefuseChange(reason.CStr());
}

}  // namespace WebApi
