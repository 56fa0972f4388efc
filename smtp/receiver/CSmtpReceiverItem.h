#pragma once
// CSmtpReceiverItem: one inbound SMTP connection of the relay, from the
// greeting to QUIT, on its own thread. It runs the command dialogue (HELO,
// EHLO, MAIL FROM, RCPT TO, DATA, RSET, NOOP, HELP, VRFY, EXPN, STARTTLS,
// QUIT), groups the recipients by route, and on DATA makes the SPF and
// greylisting checks and spools one file per route group.
//
// Talks to clients on the network: untrusted input. Lines end only at
// CR LF (a bare CR or LF is refused); command lines are capped at 8191
// bytes, addresses are read with the SMTP path grammar, and the message
// ends only at CR LF "." CR LF. "250" follows DATA only once every spool
// file of the message is on disk under its name in the scan queue.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "net/client/FairShares.h"
#include "net/tls/CSslConnection.h"
#include "smtp/receiver/SmtpLineReader.h"
#include "smtp/server/CBaseServerItem.h"
#include "smtp/spool/SpoolFileName.h"
#include "streams/ffile/FFile.h"

class ConfigSnapshot;
class FEvent;
struct MailPath;

class CSmtpReceiverItem : public CBaseServerItem, public CSslConnection {
public:
    // Results of ReceiveData.
    static constexpr int kAccepted = 0;
    static constexpr int kRefused = 1;        // SPF or greylisting: RSET needed
    static constexpr int kFailedKeep = 5;     // the transaction failed, the session goes on
    // 2, 3, 4: the session ends.

    // Takes a reference to the current snapshot; the receiver attaches the
    // socket and starts the thread.
    CSmtpReceiverItem();
    ~CSmtpReceiverItem() override;

    void Process() override;
    const char* ClientText() const override { return GetPeerText(); }
    // The receiver's count of live sessions, which this session counts in
    // (the receiver raised it) and out once, when it ends; ended is set
    // then.
    void CountSessionIn(u32* liveSessions, FEvent* ended) {
        m_liveSessions = liveSessions;
        m_sessionEnded = ended;
    }
    // The session's place in its client's share of the sessions, given back
    // when it counts out (before its socket closes).
    SharePlace* GetSharePlace() { return &m_share; }
    void HoldsShareOf(FairShares* shares) { m_shares = shares; }
    // The session is over: counted out of the live sessions and its place
    // given back (once, from whichever thread comes first).
    void EndSession();
    // Logs, at most once a minute, that a session ended because its place
    // gave way to another client's (at reason's limit).
    void LogGaveWay(const char* reason);

    // The command loop; returns when the session is over.
    void Dialogue();
    int ReceiveData();

private:
    // One route group: its recipients and, in the DATA phase, its file.
    struct Group {
        Group* next = nullptr;
        const void* route = nullptr;
        CMyStringListT recipients;
        SpoolFileName name;
        FFile file;
        FString_G path;     // the file's path in in/, after the move in scan/
        FString_G pending;  // bytes not yet written to the file
        bool created = false;
        // The gateway's postmaster without a route of its own: the file is
        // marked as the system's own mail, which may take the default route.
        bool systemMail = false;
    };

    void Reply(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void DropGroups();
    Group* GroupFor(const void* route);
    // Greylisting applies unless the client is on the ignore list.
    void ResetTransactionFlags();
    void OnHelo(const FString& line, u32 keywordLength, bool extended);
    void OnMailFrom(const FString& line, u32 keywordLength);
    void OnRcptTo(const FString& line, u32 keywordLength);
    // False when the handshake failed: the session ends.
    bool OnStartTls();

    // DATA phase parts.
    bool WriteGroup(Group* group, const void* data, u32 length);
    bool FlushGroup(Group* group);
    void DeleteGroupFiles();
    bool MoveGroupsToScan();
    void FormatReceived(FString& out, const char* id, i32 spfResult);

    ConfigSnapshot* m_snapshot;
    SmtpLineReader m_reader;
    FString_G m_sender;
    Group* m_groups = nullptr;
    u32 m_recipientCount = 0;
    u64 m_announcedSize = 0;
    u8 m_greylist = 1;
    u8 m_spf = 1;
    u8 m_startTls = 1;
    u8 m_counted = 0;
    int m_state = 0;
    SSL_CTX* m_tlsContext = nullptr;
    u32* m_liveSessions = nullptr;
    FEvent* m_sessionEnded = nullptr;
    SharePlace m_share;
    FairShares* m_shares = nullptr;
    char m_clientHost[256] = {};
    char m_helo[256] = {};
};
