#pragma once
// One web API login session: a remote-manager connection to the service's
// own remote manager, logged in with the user's credentials, and the
// configuration text and model read through it. Every request of the
// session runs against this text and model; the text goes back to the
// service only through the same connection. The remote manager enforces
// the user's rights on each request the session sends.

#include "core/containers/CMyStringListT.h"
#include "core/winport/WinTypes.h"
#include "remotemgr/RemoteManagerClient.h"

namespace ConfModel {
class CMConfig;
}

namespace WebApi {

class Session {
public:
    // busy: the service had no room for one more session (refusal holds its
    // text); else the credentials or rights were refused.
    struct LoginFailed {
        bool busy = false;
        FString_G refusal;
    };
    struct LoginOnly {};

    // Logs in through the service's own remote manager, then reads the
    // configuration and builds the model. Throws LoginFailed when the
    // login is refused or the remote manager cannot be reached; a failure
    // to read the configuration throws ServerCommandFailed.
    // clientAddress in network order (0 for another address family).
    // peerProof: see RemoteManagerClient::WebApiLogin.
    Session(u32 clientAddress, const char* user, const char* password, const char* peerProof = nullptr);
    // Only logs in (LoginFailed as above): the exchange touches no request
    // state, so it runs without the web API server lock. Load follows.
    Session(LoginOnly, u32 clientAddress, const char* user, const char* password, const char* peerProof = nullptr);
    // Reads the configuration and builds the model as the session's own
    // (ServerCommandFailed when it cannot be read).
    void Load();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Replaces the text with the service's configuration (and notes it as
    // the text the session's changes are based on); throws
    // WebApi::Exception ServerCommandFailed when it cannot be read.
    void ReadConfigText();
    // Whether the session's text holds changes not yet sent to the service.
    bool HasUnsavedChanges() const;
    // A session without unsaved changes takes the service's current text
    // when it differs from the one it read (another administrator committed
    // meanwhile) and rebuilds its model. False when it could not be read.
    bool RefreshIfUnchanged();
    // Builds a new model from the text (no model until it is built).
    void ReloadModel();
    // Replaces the whole text with the lines of [buffer, end) and sends it
    // to the service; on success the model is rebuilt. Throws
    // ConfigurationNotApplied when the service refuses it; the session then
    // keeps its text and model as they were. An account without the write
    // right is refused before the text changes. With checkDownload (an
    // upload), the text is stored only while the service's is still the one
    // this session downloaded (or last uploaded), or without a download the
    // one it read: else it is refused once, naming what changed, and the
    // next upload replaces those changes. Otherwise (the built-in text) it
    // replaces whatever the service holds. downloadBase (an upload that
    // carried the base line of a download, DownloadBase.h): the text is
    // stored only while the service's text is still the one that download
    // was made from, in whatever session; else it is refused once, naming
    // what changed, and the same file sent again replaces those changes.
    void WriteConfigText(const char* buffer, const char* end, bool checkDownload = false,
                         const char* downloadBase = nullptr);
    // The text whose secrets the masks of an upload naming downloadBase
    // (null: none) stand for: the session's own text, or for another
    // session's download of the text in force now, that text (read from
    // the service, and then the base WriteConfigText checks the upload
    // against).
    const CMyStringListT& SecretsOfUpload(const char* downloadBase);
    // The session's text goes out as a download: a session without unsaved
    // changes first takes the service's current text, and the text the
    // download is based on is kept for the check of a later upload.
    void NoteDownload();
    // The service's text the session's text is based on (what a download
    // is made from).
    const CMyStringListT& BaseText() const { return m_baseText; }
    // Sends the session's text (WRITE CONFIG). Every refusal throws
    // ConfigurationNotApplied whose parameter says why: a read-only
    // account, the write lock and its holder, a line the configuration file
    // cannot hold (its number and setting), the service's own reason, or a
    // link that is gone. A session that waited for the write lock tries to
    // take it first. A text based on an older configuration than the
    // service's is never sent: it would undo what was committed since. The
    // refusal names the settings that changed, and the session takes the
    // current text and model (its own unsaved changes are dropped).
    void SendConfigText();
    // A session that waits for the write lock logs in again, which takes
    // the lock when it is free. False with the reason (the holder and its
    // host, or a refused login) when the session still lacks it. A session
    // that takes the lock now and has no unsaved changes reads the current
    // text (the holder may have committed).
    bool TakeWriteLock(FString& reason);
    // Throws ServerCommandFailed with why the last command was not done:
    // the write lock's holder, the service's refusal, or a lost link.
    [[noreturn]] void RefuseCommand();

    // Before each request: a link the remote manager closed (its idle
    // time-out, a restart), or whose login it ended because the account
    // changed (removed, password changed, rights narrowed) or did not
    // confirm (NOOP answered otherwise than with success, or not in time),
    // is opened again and logged in with the session's credentials, which
    // only this object holds, in memory; a login with other rights than
    // before reads the configuration again. NOOP is asked only when the
    // last proof no longer stands (ProofStands): the remote manager checks
    // an account only against the configuration in force and the user
    // store, so while neither changed it would answer as before. With refreshView (a request that reads, not one
    // that changes or uploads: those are checked against the text the
    // session showed), a session without unsaved changes whose
    // configuration in force was replaced since it read the text (another
    // administrator's commit, a reload) reads the current one. False when
    // the link is refused or impossible: the session has ended, and reason
    // says why. clientAddress (network order, 0 for another family) is the
    // address the request came from: the account's allowed addresses are
    // checked against it, so a request from another address than the
    // session's last one logs in again announcing it.
    bool EnsureLink(FString& reason, u32 clientAddress, bool refreshView = false);
    // Sends NOOP so that the remote manager keeps the link (and the write
    // lock it holds) while the web session lives. False when the link is
    // gone.
    bool KeepLinkAlive();
    // The link holds the write lock.
    bool HoldsWriteLock() const { return m_login.access.Equals("write"); }
    // The account has the write right, whether or not it holds the lock;
    // without it every change is refused (ConfigurationNotApplied).
    bool HasWriteRight() const { return HoldsWriteLock() || m_login.access.Equals("write_locked"); }
    // The account name given at the login.
    const char* UserName() { return m_user.CStr(); }

    // The longest line the service's configuration reader takes.
    static constexpr u32 kMaxConfigLine = 8191;
    // The first line of lines longer than kMaxConfigLine: its number
    // (from 1) and its setting (the section path and key); 0 when none.
    static u32 FindOverlongLine(const CMyStringListT& lines, FString& setting);

    // Replaces lines with the lines of [buffer, end): split at line feeds
    // (a carriage return before one belongs to the line end), empty lines
    // kept, a last piece without line feed added when not empty.
    static void SplitLines(const char* buffer, const char* end, CMyStringListT& lines);

    RemoteManagerClient& Client() { return m_client; }
    const RemoteManagerClient::WebApiLoginResult& Login() const { return m_login; }
    CMyStringListT& ConfigText() { return m_configText; }
    // Null while no model is built.
    ConfModel::CMConfig* Model() { return m_model; }

private:
    // Opens the link and logs in (m_login); LoginFailed when refused.
    void LogIn();
    // Whether the last proof of the login still answers for it: the link is
    // this service's own and alive, nothing an account is checked against
    // changed since, and the proof is younger than kProofMs.
    bool ProofStands();
    // Notes a proof checked against serial and users (taken before it).
    void NoteProof(u64 serial, u64 users);
    // Well below the remote manager's idle time-out of a logged-in link, so
    // that the proofs of an active session also keep its link (and the
    // write lock it holds).
    static constexpr u32 kProofMs = 20000;
    // Sends the text; with base, only while the service's text is still
    // base. False when it is not (nothing was stored), with the service's
    // text in current; every other refusal throws ConfigurationNotApplied.
    bool Send(const CMyStringListT* base, CMyStringListT& current);
    // READ CONFIG into into, without the server lock (ServerLockGap); false
    // when it failed.
    bool ReadConfigLines(CMyStringListT& into);
    // READ CONFIG into current; a failure throws ConfigurationNotApplied.
    void ReadServiceText(CMyStringListT& current);
    // Throws ConfigurationNotApplied naming what changed from the session's
    // download (without one, the text it read) to current (the service's text), which a later upload is
    // checked against.
    [[noreturn]] void RefuseChangedSinceDownload(CMyStringListT& current);
    // The base of an upload that names its download: for a download this
    // session made, or answered before, the text it was made from, named
    // or stored then (Send checks it as it is, secrets included); for
    // another's, the service's text (into current) while it is still the
    // one that download was made from. Throws ConfigurationNotApplied
    // naming what the upload would change otherwise; the session's text is
    // then previous again.
    const CMyStringListT& DownloadedBase(const char* downloadBase, CMyStringListT& current,
                                         CMyStringListT& previous);
    // Whether this session made the download named downloadBase (it is
    // its last download, or the one its last upload named).
    bool MadeDownload(const char* downloadBase);
    // Makes text (the service's, taken) the session's text and its base and
    // rebuilds the model.
    void TakeServiceText(CMyStringListT& text);
    // The session's text is the service's now.
    void NoteTextAsBase();

    CMyStringListT m_configText;
    // The service's text that m_configText was read as or last sent as.
    CMyStringListT m_baseText;
    // The service's text that the session's last download was based on
    // (or that its last upload made), once there was a download.
    CMyStringListT m_uploadBase;
    bool m_downloaded = false;
    // The download base (digest) of the session's last upload that named
    // one, whether refused or stored: m_uploadBase holds the text the
    // refusal named, or the text stored, and a later upload naming that
    // base is checked against it (the session's own changes are not
    // another's).
    FString_G m_answeredBase;
    // The service's text another session's download named, as
    // SecretsOfUpload read it for the upload under way (empty otherwise).
    CMyStringListT m_namedText;
    // The serial of the configuration in force when the session last read
    // the service's text.
    u64 m_seenSerial = 0;
    // What the remote manager's last proof of the login (its login, or NOOP
    // answered with success) was checked against: the serial of the
    // configuration in force and the generation of the user store, both
    // taken before it was asked, and when (GetTickMs). While both stand,
    // the account reads as it did, and a request needs no proof of its own
    // for a while.
    u64 m_proofSerial = 0;
    u64 m_proofUsers = 0;
    u32 m_provenAt = 0;
    bool m_proven = false;
    ConfModel::CMConfig* m_model = nullptr;
    RemoteManagerClient m_client;
    RemoteManagerClient::WebApiLoginResult m_login;
    u32 m_clientAddress;
    FString_G m_peerProof;
    FString_G m_user;
    FString_G m_password;  // wiped when the session ends
};

// The session of the request being served; null outside one.
Session* CurrentSession();
void SetCurrentSession(Session* session);

}  // namespace WebApi
