#pragma once
// RemoteManagerClient: the client side of the remote-manager protocol, used
// by the command-line tools, the web API's sessions, the SNMP command and
// the cluster coordination to reach the running service here or, for a few
// requests, a cluster member. One object holds at most one connection: it
// connects on its first request, serves its requests one after another and
// closes the connection when destroyed (no QUIT). After a failed connection
// every request of the object fails at once.
//
// The server is untrusted until proven: a peer on another host is spoken to
// only over TLS whose certificate was verified (the cluster's CA file, a
// pinned SHA-256 fingerprint, or else the system's trusted certificates,
// always with the peer's address); a failed STARTTLS ends the attempt there
// and never falls back to plain text. Only a connection to this host runs
// without TLS.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "remotemgr/RemoteManagerBase.h"

class CMyStream;

class RemoteManagerClient : public RemoteManagerBase {
public:
    // A request with the label of the client operation (never sent; it
    // prefixes the operation's error log lines).
    class tRequest : public RemoteManagerBase::tRequest {
    public:
        explicit tRequest(const char* operation) : label(operation) {}
        const char* label;
    };

    static constexpr i32 kNotConnected = 0;
    static constexpr i32 kConnectedRemote = 1;
    static constexpr i32 kFailed = 2;
    static constexpr i32 kConnectedLocal = 3;
    static constexpr u32 kTimeoutMs = 30000;
    // The server's answer (greeting or LOGIN) when it has no room for one
    // more session.
    static constexpr u32 kStatusBusy = 421;
    static constexpr u32 kLongTimeoutMs = 45000;
    // The answer to WRITE CONFIG: the service's reload waits up to 60 s for
    // its modules, and the hand-off to cluster members follows.
    static constexpr u32 kConfigWriteTimeoutMs = 90000;

    // What WebApiLogin found out.
    struct WebApiLoginResult {
        FString_G access;  // "failed", "read", "write" or "write_locked"
        FString_G holderUser;
        FString_G holderAddress;
        // When the holder took the lock (seconds since 1970); 0 when the
        // service did not say.
        i64 holderSince = 0;
        bool locked = false;
        // For "failed": the service refused for want of room (too many
        // sessions), not for the credentials; refusal holds its text.
        bool busy = false;
        FString_G refusal;
    };

    // host: a cluster member's address; null or "" for the service here.
    explicit RemoteManagerClient(const char* host = nullptr);
    ~RemoteManagerClient() override;

    // The port of the local service instead of the configured one (tests,
    // tools that were told the port).
    void SetLocalPort(u16 port) { m_localPort = port; }
    // How long an ordinary answer is waited for (kTimeoutMs; tests shorten
    // it). WRITE CONFIG's answer keeps its own, longer wait.
    void SetAnswerTimeout(u32 ms);
    // How a server on another host proves itself: the PEM file of the CA
    // that signs the members' certificates and/or the SHA-256 fingerprint of
    // the server's certificate (hex, colons allowed). Unset: the
    // "remotemanager" section's cluster_cafile and cluster_fingerprint.
    void SetServerTrust(const char* caFile, const char* fingerprint);

    // Connects once; the state (see above).
    i32 Connect(const char* label);
    i32 GetState() const { return m_state; }
    // True when the last attempt reached no server at all (nothing listens
    // on the port: for the service here, it is not running).
    bool ConnectFailed() const { return m_connectFailed; }
    // True while the connection is up and the server has not closed it (it
    // never speaks unasked, so anything to read means it is gone).
    bool IsLinkAlive();
    // Closes the connection (no QUIT); the next request connects again.
    void Disconnect();

    bool SendRequest(tRequest& request);
    bool SendLocalRequest(tRequest& request);
    bool ReadResponse();
    const tResponse& GetResponse() const { return m_response; }
    // The free text of the last reply read (after its status word).
    const char* GetResponseText() const;
    // Why the last request failed, as a "Cause: ..." line for a tool's
    // user (without line end): nothing answered, the service's refusal
    // (with what to do when it refused the tool's user), or no answer.
    void DescribeFailure(FString* out) const;
    // True when the last reply refused the request for the session's
    // privileges (a tool run by a user other than the service's).
    bool RefusedForPrivileges() const;

    bool ReadText(CMyStream* target);
    bool ReadTree(CMyStringListT* list);
    bool WriteText(CMyStream* source);
    bool WriteTree(CMyStream* source);
    bool WriteTreeList(const CMyStringListT& list);
    bool ReadBinary(CMyStream* target, FString* name);

    void Log(u32 type, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const char* GetRememberedUser() { return m_rememberedUser.CStr(); }

    // --- Requests ---
    bool Noop();
    bool ClusterRunState();
    bool Snmp(CMyStream* target, FString& error);
    bool Stats(CMyStringListT& list);
    bool SoftShutdown(u32 seconds);
    bool ListPasswords(CMyStringListT& list);
    bool SetPassword(const char* user, const char* password);
    bool SupportZip(CMyStream* target, const CMyStringListT& arguments);
    bool CreateReport(CMyStream* target, const char* name);
    bool ImportReportStore(CMyStream* source);
    bool ExportReportStore(CMyStream* target, u32 count, const char* const* arguments);
    bool ServerRestart();
    // SERVICE MANUALUPDATE: the reply's status (230 started, 231 already
    // running), 0 when the request failed or was refused.
    u32 ManualUpdate();
    bool ReadConfig(CMyStringListT& list);
    bool ReadLogfile(CMyStream* target, const char* name);
    bool ReadInfostore(CMyStringListT& list, const char* key);
    bool ReadEnv(CMyStringListT& list);
    // clientAddress in network byte order; peerProof (may be null or "")
    // what the client's socket proved when it is on this host and not the
    // service's own user: "uid <n>" or "unproven" (its failed logins are
    // throttled apart from the service's own users').
    bool WebApiLogin(WebApiLoginResult& result, u32 clientAddress, const char* user, const char* password,
                     const char* peerProof = nullptr);
    // WRITE CONFIG with lines as the new text. base (may be null): the
    // digest (DigestConfigLines) of the text the lines were made from; the
    // service then stores them only while its file still holds that text.
    bool WriteConfig(const CMyStringListT& lines, const char* base = nullptr);
    bool ClusterUpdateConfig();

private:
    // The port of the local service: the loaded configuration's, else the
    // configuration files', else 15639.
    u16 LocalPort();
    // TLS towards a server on another host; false (logged) when the server
    // did not prove itself.
    bool StartVerifiedTls(const char* label);
    bool IsLocalConnection();
    // Sends, then reads the final response; 2xx.
    bool Simple(tRequest& request, bool local);
    bool ExpectStatus(u32 low, u32 high);
    // Marks result busy when the last reply was kStatusBusy.
    void NoteBusyRefusal(WebApiLoginResult& result);
    // Registers the connection's socket as the service's own (before the
    // first request); false when it could not be.
    bool MarkInternalChannel();
    void ReleaseChannel();

    FString_G m_host;
    bool m_serviceHere;  // the service on this host (a connection again after Disconnect too)
    i32 m_state = kNotConnected;
    bool m_connectFailed = false;
    u16 m_localPort = 0;
    u32 m_answerTimeoutMs = kTimeoutMs;
    bool m_trustSet = false;
    FString_G m_caFile;
    FString_G m_fingerprint;
    FString_G m_rememberedUser;
    tResponse m_response;
    u64 m_channelInode = 0;  // registered as an internal channel; 0: none
};
